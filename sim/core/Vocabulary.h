#pragma once
// The simulator's one vocabulary: every name a profile or the journal uses for a driver's
// value (result codes, NVENC capabilities, codecs, formats) beside the value it stands for.
// The profile reader turns names into values here once; the fakes work with values only.

#include <ffnvcodec/nvEncodeAPI.h>

#include <string>

#include "DriverResults/DriverResults.h"

// The fakes reach these through the shared core library.
#if defined(_WIN32) && defined(GPUSIM_CORE_BUILD)
#define GPUSIM_PROFILE_API __declspec(dllexport)
#elif defined(_WIN32)
#define GPUSIM_PROFILE_API __declspec(dllimport)
#else
#define GPUSIM_PROFILE_API __attribute__((visibility("default")))
#endif

namespace GpuSim {

enum class Api { Cuda, Nvml, Nvenc };

// CUresult values by name; nv-codec-headers declares only a few of them.
namespace Cuda {
enum : int {
#define GPUSIM_CUDA_CONSTANT(constant, name, value, text) constant = value,
    ZENTHO_CUDA_RESULTS(GPUSIM_CUDA_CONSTANT)
#undef GPUSIM_CUDA_CONSTANT
};
}  // namespace Cuda

// Symbolic name of a code ("CUDA_ERROR_NO_DEVICE"), or its decimal number when it has none.
GPUSIM_PROFILE_API std::string ResultName(Api api, int code);
// Looks a code's name up; false when the name is unknown.
GPUSIM_PROFILE_API bool ResultFromName(Api api, const std::string& name, int& code);
// The driver's "not supported" answer for a call it does not model.
GPUSIM_PROFILE_API int NotSupported(Api api);
// The texts cuGetErrorName, cuGetErrorString and nvmlErrorString give; null when unknown.
GPUSIM_PROFILE_API const char* CudaErrorName(int code);
GPUSIM_PROFILE_API const char* CudaErrorString(int code);
GPUSIM_PROFILE_API const char* NvmlErrorString(int code);

// Tables of names for integer values. A name is looked up in one table only.
enum class Names {
    NvencCap,     // NV_ENC_CAPS_ without its prefix: "WIDTH_MAX"
    EncodeCodec,  // "h264", "hevc", "av1" (values index EncodeCodecGuid)
    InputFormat,  // NV_ENC_BUFFER_FORMAT: "nv12", "yuv420_10bit", ...
    DecodeCodec,  // cudaVideoCodec: "h264", "jpeg", ...
    Chroma,       // cudaVideoChromaFormat: "400", "420", "422", "444"
    Surface,      // cudaVideoSurfaceFormat: "nv12", "p016", ...
};
GPUSIM_PROFILE_API bool ValueOf(Names table, const std::string& name, int& value);
// The value's name, or its decimal number when it has none.
GPUSIM_PROFILE_API std::string NameOf(Names table, int value);
// "a, b, c": every name of a table, for messages.
GPUSIM_PROFILE_API std::string Choices(Names table);

// The GUID NVENC lists for an encode codec (a value of Names::EncodeCodec).
GPUSIM_PROFILE_API const GUID& EncodeCodecGuid(int codec);
// The journal's name of a codec GUID ("h264"), or its leading digits when unknown.
GPUSIM_PROFILE_API std::string EncodeCodecName(const GUID& guid);
// The GUID of an encode profile of a codec ("main" of HEVC is not "main" of H.264); false when
// the codec has no profile of that name.
GPUSIM_PROFILE_API bool EncodeProfileGuid(int codec, const std::string& name, GUID& guid);
// "autoselect, baseline, ...": every encode profile name, for messages.
GPUSIM_PROFILE_API std::string EncodeProfileChoices();

}  // namespace GpuSim
