# Every fake driver library, for both platforms, in one list. The platform's CMakeLists
# defines gpusim_platform_fake(TARGET NAME VARIANT SOURCES... DEFINITIONS... LIBRARIES...)
# (Linux shared objects in sim/CMakeLists.txt, Windows DLLs in sim/fakes/windows) before it
# includes this file; a row without the platform's name is not built there. Sources are
# relative to sim/fakes; VARIANT is the folder of a variant build below lib/gpusim.
# The targets built go into the global property GPUSIM_FAKES.
function(gpusim_fake target)
    cmake_parse_arguments(FAKE "" "LINUX;WINDOWS;VARIANT" "SOURCES;DEFINITIONS;LIBRARIES" ${ARGN})
    if(WIN32)
        set(name ${FAKE_WINDOWS})
    else()
        set(name ${FAKE_LINUX})
    endif()
    if(NOT name)
        return()
    endif()
    list(TRANSFORM FAKE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/sim/fakes/)
    gpusim_platform_fake(${target} ${name} "${FAKE_VARIANT}" SOURCES ${FAKE_SOURCES}
        DEFINITIONS ${FAKE_DEFINITIONS} LIBRARIES ${FAKE_LIBRARIES})
    # NVML has no public header here: the fakes share the declarations (and the reading of
    # NVML's answers) of the NVAPI layer's public headers.
    target_include_directories(${target} PRIVATE
        $<TARGET_PROPERTY:Zentho::NvApi,INTERFACE_INCLUDE_DIRECTORIES>)
    set_property(GLOBAL APPEND PROPERTY GPUSIM_FAKES ${target})
endfunction()

gpusim_fake(gpusim_cuda LINUX libcuda.so.1 WINDOWS nvcuda SOURCES FakeCuda.cpp CudaStubs.c)
gpusim_fake(gpusim_nvml LINUX libnvidia-ml.so.1 SOURCES FakeNvml.cpp)
gpusim_fake(gpusim_nvcuvid LINUX libnvcuvid.so.1 WINDOWS nvcuvid
    SOURCES FakeNvcuvid.cpp NvcuvidStubs.c)
gpusim_fake(gpusim_nvcuvid_no_caps LINUX libnvcuvid.so.1 WINDOWS nvcuvid
    VARIANT variants/no-decoder-caps
    SOURCES FakeNvcuvid.cpp NvcuvidStubs.c DEFINITIONS GPUSIM_NO_DECODER_CAPS)
gpusim_fake(gpusim_nvenc LINUX libnvidia-encode.so.1 WINDOWS nvEncodeAPI64 SOURCES FakeNvenc.cpp)
gpusim_fake(gpusim_nvenc_no_max LINUX libnvidia-encode.so.1 WINDOWS nvEncodeAPI64
    VARIANT variants/no-max-version SOURCES FakeNvenc.cpp DEFINITIONS GPUSIM_NO_MAX_VERSION)
# Windows only: NVAPI answers from the NVML model built into it (where Linux reads NVML),
# DXGI presents the profile's adapters (where Linux reads sysfs).
gpusim_fake(gpusim_nvapi WINDOWS nvapi64 SOURCES FakeNvml.cpp windows/FakeNvapi.cpp
    DEFINITIONS FAKE_NO_EXPORTS)
gpusim_fake(gpusim_dxgi WINDOWS dxgi SOURCES windows/FakeDxgi.cpp LIBRARIES dxguid)
