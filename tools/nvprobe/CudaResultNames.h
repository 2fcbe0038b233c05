#pragma once
// The CUDA driver's, NVML's and NVENC's public names of their result codes, for reports a
// person reads.

namespace Zentho::Nvprobe {

// "CUDA_ERROR_NO_DEVICE" for 100; null for a code without a public name.
const char* CudaResultName(int result);

// "NVML_ERROR_DRIVER_NOT_LOADED" for 9; null for a code without a public name.
const char* NvmlResultName(int result);

// "NV_ENC_ERR_OUT_OF_MEMORY" for 10; null for a status without a public name.
const char* NvencStatusName(int status);

}  // namespace Zentho::Nvprobe
