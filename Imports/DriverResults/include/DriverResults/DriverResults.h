#pragma once
// The driver's result codes and their names, as NVIDIA's 535 driver (CUDA 12.2) answers
// them: nv-codec-headers declares only the few CUDA codes its loaders need, and no NVML.
// nvprobe names a code in its reports; the simulator's fake drivers answer with them.

// cuda.h's results (CUresult), each with the name cuGetErrorName gives and the text
// cuGetErrorString gives. Sorted by code.

// X(constant, name, value, text): `constant` is the name in CamelCase ("kNoDevice").
#define ZENTHO_CUDA_RESULTS(X)                                                                     \
    X(kSuccess, CUDA_SUCCESS, 0, "no error")                                                       \
    X(kInvalidValue, CUDA_ERROR_INVALID_VALUE, 1, "invalid argument")                              \
    X(kOutOfMemory, CUDA_ERROR_OUT_OF_MEMORY, 2, "out of memory")                                  \
    X(kNotInitialized, CUDA_ERROR_NOT_INITIALIZED, 3, "initialization error")                      \
    X(kDeinitialized, CUDA_ERROR_DEINITIALIZED, 4, "driver shutting down")                         \
    X(kProfilerDisabled, CUDA_ERROR_PROFILER_DISABLED, 5,                                          \
      "profiler disabled while using external profiling tool")                                     \
    X(kProfilerNotInitialized, CUDA_ERROR_PROFILER_NOT_INITIALIZED, 6,                             \
      "profiler not initialized: call cudaProfilerInitialize()")                                   \
    X(kProfilerAlreadyStarted, CUDA_ERROR_PROFILER_ALREADY_STARTED, 7, "profiler already started") \
    X(kProfilerAlreadyStopped, CUDA_ERROR_PROFILER_ALREADY_STOPPED, 8, "profiler already stopped") \
    X(kStubLibrary, CUDA_ERROR_STUB_LIBRARY, 34, "CUDA driver is a stub library")                  \
    X(kDeviceUnavailable, CUDA_ERROR_DEVICE_UNAVAILABLE, 46,                                       \
      "CUDA-capable device(s) is/are busy or unavailable")                                         \
    X(kNoDevice, CUDA_ERROR_NO_DEVICE, 100, "no CUDA-capable device is detected")                  \
    X(kInvalidDevice, CUDA_ERROR_INVALID_DEVICE, 101, "invalid device ordinal")                    \
    X(kDeviceNotLicensed, CUDA_ERROR_DEVICE_NOT_LICENSED, 102,                                     \
      "device doesn't have valid Grid license")                                                    \
    X(kInvalidImage, CUDA_ERROR_INVALID_IMAGE, 200, "device kernel image is invalid")              \
    X(kInvalidContext, CUDA_ERROR_INVALID_CONTEXT, 201, "invalid device context")                  \
    X(kContextAlreadyCurrent, CUDA_ERROR_CONTEXT_ALREADY_CURRENT, 202, "context already current")  \
    X(kMapFailed, CUDA_ERROR_MAP_FAILED, 205, "mapping of buffer object failed")                   \
    X(kUnmapFailed, CUDA_ERROR_UNMAP_FAILED, 206, "unmapping of buffer object failed")             \
    X(kArrayIsMapped, CUDA_ERROR_ARRAY_IS_MAPPED, 207, "array is mapped")                          \
    X(kAlreadyMapped, CUDA_ERROR_ALREADY_MAPPED, 208, "resource already mapped")                   \
    X(kNoBinaryForGpu, CUDA_ERROR_NO_BINARY_FOR_GPU, 209,                                          \
      "no kernel image is available for execution on the device")                                  \
    X(kAlreadyAcquired, CUDA_ERROR_ALREADY_ACQUIRED, 210, "resource already acquired")             \
    X(kNotMapped, CUDA_ERROR_NOT_MAPPED, 211, "resource not mapped")                               \
    X(kNotMappedAsArray, CUDA_ERROR_NOT_MAPPED_AS_ARRAY, 212, "resource not mapped as array")      \
    X(kNotMappedAsPointer, CUDA_ERROR_NOT_MAPPED_AS_POINTER, 213,                                  \
      "resource not mapped as pointer")                                                            \
    X(kEccUncorrectable, CUDA_ERROR_ECC_UNCORRECTABLE, 214, "uncorrectable ECC error encountered") \
    X(kUnsupportedLimit, CUDA_ERROR_UNSUPPORTED_LIMIT, 215,                                        \
      "limit is not supported on this architecture")                                               \
    X(kContextAlreadyInUse, CUDA_ERROR_CONTEXT_ALREADY_IN_USE, 216,                                \
      "exclusive-thread device already in use by a different thread")                              \
    X(kPeerAccessUnsupported, CUDA_ERROR_PEER_ACCESS_UNSUPPORTED, 217,                             \
      "peer access is not supported between these two devices")                                    \
    X(kInvalidPtx, CUDA_ERROR_INVALID_PTX, 218, "a PTX JIT compilation failed")                    \
    X(kInvalidGraphicsContext, CUDA_ERROR_INVALID_GRAPHICS_CONTEXT, 219,                           \
      "invalid OpenGL or DirectX context")                                                         \
    X(kNvlinkUncorrectable, CUDA_ERROR_NVLINK_UNCORRECTABLE, 220,                                  \
      "uncorrectable NVLink error detected during the execution")                                  \
    X(kJitCompilerNotFound, CUDA_ERROR_JIT_COMPILER_NOT_FOUND, 221,                                \
      "PTX JIT compiler library not found")                                                        \
    X(kUnsupportedPtxVersion, CUDA_ERROR_UNSUPPORTED_PTX_VERSION, 222,                             \
      "the provided PTX was compiled with an unsupported toolchain.")                              \
    X(kJitCompilationDisabled, CUDA_ERROR_JIT_COMPILATION_DISABLED, 223,                           \
      "PTX JIT compilation was disabled")                                                          \
    X(kUnsupportedExecAffinity, CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY, 224,                         \
      "the provided execution affinity is not supported")                                          \
    X(kUnsupportedDevsideSync, CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC, 225,                           \
      "the provided PTX contains unsupported call to cudaDeviceSynchronize")                       \
    X(kInvalidSource, CUDA_ERROR_INVALID_SOURCE, 300, "device kernel image is invalid")            \
    X(kFileNotFound, CUDA_ERROR_FILE_NOT_FOUND, 301, "file not found")                             \
    X(kSharedObjectSymbolNotFound, CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND, 302,                 \
      "shared object symbol not found")                                                            \
    X(kSharedObjectInitFailed, CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, 303,                          \
      "shared object initialization failed")                                                       \
    X(kOperatingSystem, CUDA_ERROR_OPERATING_SYSTEM, 304,                                          \
      "OS call failed or operation not supported on this OS")                                      \
    X(kInvalidHandle, CUDA_ERROR_INVALID_HANDLE, 400, "invalid resource handle")                   \
    X(kIllegalState, CUDA_ERROR_ILLEGAL_STATE, 401,                                                \
      "the operation cannot be performed in the present state")                                    \
    X(kNotFound, CUDA_ERROR_NOT_FOUND, 500, "named symbol not found")                              \
    X(kNotReady, CUDA_ERROR_NOT_READY, 600, "device not ready")                                    \
    X(kIllegalAddress, CUDA_ERROR_ILLEGAL_ADDRESS, 700,                                            \
      "an illegal memory access was encountered")                                                  \
    X(kLaunchOutOfResources, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, 701,                              \
      "too many resources requested for launch")                                                   \
    X(kLaunchTimeout, CUDA_ERROR_LAUNCH_TIMEOUT, 702, "the launch timed out and was terminated")   \
    X(kLaunchIncompatibleTexturing, CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING, 703,                 \
      "launch uses incompatible texturing mode")                                                   \
    X(kPeerAccessAlreadyEnabled, CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED, 704,                      \
      "peer access is already enabled")                                                            \
    X(kPeerAccessNotEnabled, CUDA_ERROR_PEER_ACCESS_NOT_ENABLED, 705,                              \
      "peer access has not been enabled")                                                          \
    X(kPrimaryContextActive, CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, 708,                               \
      "cannot set while device is active in this process")                                         \
    X(kContextIsDestroyed, CUDA_ERROR_CONTEXT_IS_DESTROYED, 709, "context is destroyed")           \
    X(kAssert, CUDA_ERROR_ASSERT, 710, "device-side assert triggered")                             \
    X(kTooManyPeers, CUDA_ERROR_TOO_MANY_PEERS, 711, "peer mapping resources exhausted")           \
    X(kHostMemoryAlreadyRegistered, CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED, 712,                \
      "part or all of the requested memory range is already mapped")                               \
    X(kHostMemoryNotRegistered, CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, 713,                        \
      "pointer does not correspond to a registered memory region")                                 \
    X(kHardwareStackError, CUDA_ERROR_HARDWARE_STACK_ERROR, 714, "hardware stack error")           \
    X(kIllegalInstruction, CUDA_ERROR_ILLEGAL_INSTRUCTION, 715,                                    \
      "an illegal instruction was encountered")                                                    \
    X(kMisalignedAddress, CUDA_ERROR_MISALIGNED_ADDRESS, 716, "misaligned address")                \
    X(kInvalidAddressSpace, CUDA_ERROR_INVALID_ADDRESS_SPACE, 717,                                 \
      "operation not supported on global/shared address space")                                    \
    X(kInvalidPc, CUDA_ERROR_INVALID_PC, 718, "invalid program counter")                           \
    X(kLaunchFailed, CUDA_ERROR_LAUNCH_FAILED, 719, "unspecified launch failure")                  \
    X(kCooperativeLaunchTooLarge, CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE, 720,                    \
      "too many blocks in cooperative launch")                                                     \
    X(kNotPermitted, CUDA_ERROR_NOT_PERMITTED, 800, "operation not permitted")                     \
    X(kNotSupported, CUDA_ERROR_NOT_SUPPORTED, 801, "operation not supported")                     \
    X(kSystemNotReady, CUDA_ERROR_SYSTEM_NOT_READY, 802, "system not yet initialized")             \
    X(kSystemDriverMismatch, CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, 803,                               \
      "system has unsupported display driver / cuda driver combination")                           \
    X(kCompatNotSupportedOnDevice, CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE, 804,                 \
      "forward compatibility was attempted on non supported HW")                                   \
    X(kMpsConnectionFailed, CUDA_ERROR_MPS_CONNECTION_FAILED, 805,                                 \
      "MPS client failed to connect to the MPS control daemon or the MPS server")                  \
    X(kMpsRpcFailure, CUDA_ERROR_MPS_RPC_FAILURE, 806,                                             \
      "the remote procedural call between the MPS server and the MPS client failed")               \
    X(kMpsServerNotReady, CUDA_ERROR_MPS_SERVER_NOT_READY, 807,                                    \
      "MPS server is not ready to accept new MPS client requests")                                 \
    X(kMpsMaxClientsReached, CUDA_ERROR_MPS_MAX_CLIENTS_REACHED, 808,                              \
      "the hardware resources required to create MPS client have been exhausted")                  \
    X(kMpsMaxConnectionsReached, CUDA_ERROR_MPS_MAX_CONNECTIONS_REACHED, 809,                      \
      "the hardware resources required to support device connections have been exhausted")         \
    X(kMpsClientTerminated, CUDA_ERROR_MPS_CLIENT_TERMINATED, 810,                                 \
      "the MPS client has been terminated by the server")                                          \
    X(kCdpNotSupported, CUDA_ERROR_CDP_NOT_SUPPORTED, 811,                                         \
      "is using CUDA Dynamic Parallelism, but the current configuration, like MPS, does not "      \
      "support it")                                                                                \
    X(kCdpVersionMismatch, CUDA_ERROR_CDP_VERSION_MISMATCH, 812,                                   \
      "unsupported interaction between different versions of CUDA Dynamic Parallelism")            \
    X(kStreamCaptureUnsupported, CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED, 900,                       \
      "operation not permitted when stream is capturing")                                          \
    X(kStreamCaptureInvalidated, CUDA_ERROR_STREAM_CAPTURE_INVALIDATED, 901,                       \
      "operation failed due to a previous error during capture")                                   \
    X(kStreamCaptureMerge, CUDA_ERROR_STREAM_CAPTURE_MERGE, 902,                                   \
      "operation would result in a merge of separate capture sequences")                           \
    X(kStreamCaptureUnmatched, CUDA_ERROR_STREAM_CAPTURE_UNMATCHED, 903,                           \
      "capture was not ended in the same stream as it began")                                      \
    X(kStreamCaptureUnjoined, CUDA_ERROR_STREAM_CAPTURE_UNJOINED, 904,                             \
      "capturing stream has unjoined work")                                                        \
    X(kStreamCaptureIsolation, CUDA_ERROR_STREAM_CAPTURE_ISOLATION, 905,                           \
      "dependency created on uncaptured work in another stream")                                   \
    X(kStreamCaptureImplicit, CUDA_ERROR_STREAM_CAPTURE_IMPLICIT, 906,                             \
      "operation would make the legacy stream depend on a capturing blocking stream")              \
    X(kCapturedEvent, CUDA_ERROR_CAPTURED_EVENT, 907,                                              \
      "operation not permitted on an event last recorded in a capturing stream")                   \
    X(kStreamCaptureWrongThread, CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD, 908,                      \
      "attempt to terminate a thread-local capture sequence from another thread")                  \
    X(kTimeout, CUDA_ERROR_TIMEOUT, 909, "wait operation timed out")                               \
    X(kGraphExecUpdateFailure, CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE, 910,                          \
      "the graph update was not performed because it included changes which violated constraints " \
      "specific to instantiated graph update")                                                     \
    X(kExternalDevice, CUDA_ERROR_EXTERNAL_DEVICE, 911,                                            \
      "an async error has occured in external entity outside of CUDA")                             \
    X(kInvalidClusterSize, CUDA_ERROR_INVALID_CLUSTER_SIZE, 912,                                   \
      "a kernel launch error has occurred due to cluster misconfiguration")                        \
    X(kUnknown, CUDA_ERROR_UNKNOWN, 999, "unknown error")

// nvml.h's results (nvmlReturn_t), each with the text nvmlErrorString gives. Sorted by code.
// 28 and 29 are later drivers' (the 535 library calls them unknown); their texts are those
// drivers'.
#define ZENTHO_NVML_RESULTS(X)                                                                    \
    X(kSuccess, NVML_SUCCESS, 0, "Success")                                                       \
    X(kErrorUninitialized, NVML_ERROR_UNINITIALIZED, 1, "Uninitialized")                          \
    X(kErrorInvalidArgument, NVML_ERROR_INVALID_ARGUMENT, 2, "Invalid Argument")                  \
    X(kErrorNotSupported, NVML_ERROR_NOT_SUPPORTED, 3, "Not Supported")                           \
    X(kErrorNoPermission, NVML_ERROR_NO_PERMISSION, 4, "Insufficient Permissions")                \
    X(kErrorAlreadyInitialized, NVML_ERROR_ALREADY_INITIALIZED, 5, "Already Initialized")         \
    X(kErrorNotFound, NVML_ERROR_NOT_FOUND, 6, "Not Found")                                       \
    X(kErrorInsufficientSize, NVML_ERROR_INSUFFICIENT_SIZE, 7, "Insufficient Size")               \
    X(kErrorInsufficientPower, NVML_ERROR_INSUFFICIENT_POWER, 8, "Insufficient External Power")   \
    X(kErrorDriverNotLoaded, NVML_ERROR_DRIVER_NOT_LOADED, 9, "Driver Not Loaded")                \
    X(kErrorTimeout, NVML_ERROR_TIMEOUT, 10, "Timeout")                                           \
    X(kErrorIrqIssue, NVML_ERROR_IRQ_ISSUE, 11, "Interrupt Request Issue")                        \
    X(kErrorLibraryNotFound, NVML_ERROR_LIBRARY_NOT_FOUND, 12, "NVML Shared Library Not Found")   \
    X(kErrorFunctionNotFound, NVML_ERROR_FUNCTION_NOT_FOUND, 13, "Function Not Found")            \
    X(kErrorCorruptedInforom, NVML_ERROR_CORRUPTED_INFOROM, 14, "Corrupted infoROM")              \
    X(kErrorGpuIsLost, NVML_ERROR_GPU_IS_LOST, 15, "GPU is lost")                                 \
    X(kErrorResetRequired, NVML_ERROR_RESET_REQUIRED, 16, "GPU requires reset")                   \
    X(kErrorOperatingSystem, NVML_ERROR_OPERATING_SYSTEM, 17,                                     \
      "GPU access blocked by the operating system")                                               \
    X(kErrorLibRmVersionMismatch, NVML_ERROR_LIB_RM_VERSION_MISMATCH, 18,                         \
      "Driver/library version mismatch")                                                          \
    X(kErrorInUse, NVML_ERROR_IN_USE, 19, "In use by another client")                             \
    X(kErrorMemory, NVML_ERROR_MEMORY, 20, "Insufficient Memory")                                 \
    X(kErrorNoData, NVML_ERROR_NO_DATA, 21, "No data")                                            \
    X(kErrorVgpuEccNotSupported, NVML_ERROR_VGPU_ECC_NOT_SUPPORTED, 22, "vGPU ECC not supported") \
    X(kErrorInsufficientResources, NVML_ERROR_INSUFFICIENT_RESOURCES, 23,                         \
      "Insufficient Resources")                                                                   \
    X(kErrorFreqNotSupported, NVML_ERROR_FREQ_NOT_SUPPORTED, 24, "Invalid Frequency")             \
    X(kErrorArgumentVersionMismatch, NVML_ERROR_ARGUMENT_VERSION_MISMATCH, 25,                    \
      "Argument version mismatch")                                                                \
    X(kErrorDeprecated, NVML_ERROR_DEPRECATED, 26, "Requested functionality has been deprecated") \
    X(kErrorNotReady, NVML_ERROR_NOT_READY, 27, "System is not in ready state")                   \
    X(kErrorGpuNotFound, NVML_ERROR_GPU_NOT_FOUND, 28, "The GPU could not be found")              \
    X(kErrorInvalidState, NVML_ERROR_INVALID_STATE, 29,                                           \
      "The operation cannot be performed in the present state")                                   \
    X(kErrorUnknown, NVML_ERROR_UNKNOWN, 999, "Unknown Error")

// nvEncodeAPI.h's statuses (NVENCSTATUS) by name, in the order of their codes; the values
// are the header's, so that a renumbering cannot slip past.
#define ZENTHO_NVENC_STATUSES(X)           \
    X(NV_ENC_SUCCESS)                      \
    X(NV_ENC_ERR_NO_ENCODE_DEVICE)         \
    X(NV_ENC_ERR_UNSUPPORTED_DEVICE)       \
    X(NV_ENC_ERR_INVALID_ENCODERDEVICE)    \
    X(NV_ENC_ERR_INVALID_DEVICE)           \
    X(NV_ENC_ERR_DEVICE_NOT_EXIST)         \
    X(NV_ENC_ERR_INVALID_PTR)              \
    X(NV_ENC_ERR_INVALID_EVENT)            \
    X(NV_ENC_ERR_INVALID_PARAM)            \
    X(NV_ENC_ERR_INVALID_CALL)             \
    X(NV_ENC_ERR_OUT_OF_MEMORY)            \
    X(NV_ENC_ERR_ENCODER_NOT_INITIALIZED)  \
    X(NV_ENC_ERR_UNSUPPORTED_PARAM)        \
    X(NV_ENC_ERR_LOCK_BUSY)                \
    X(NV_ENC_ERR_NOT_ENOUGH_BUFFER)        \
    X(NV_ENC_ERR_INVALID_VERSION)          \
    X(NV_ENC_ERR_MAP_FAILED)               \
    X(NV_ENC_ERR_NEED_MORE_INPUT)          \
    X(NV_ENC_ERR_ENCODER_BUSY)             \
    X(NV_ENC_ERR_EVENT_NOT_REGISTERD)      \
    X(NV_ENC_ERR_GENERIC)                  \
    X(NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY)  \
    X(NV_ENC_ERR_UNIMPLEMENTED)            \
    X(NV_ENC_ERR_RESOURCE_REGISTER_FAILED) \
    X(NV_ENC_ERR_RESOURCE_NOT_REGISTERED)  \
    X(NV_ENC_ERR_RESOURCE_NOT_MAPPED)      \
    X(NV_ENC_ERR_NEED_MORE_OUTPUT)
