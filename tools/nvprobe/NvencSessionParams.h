#pragma once
// The parameters nvprobe opens every NVENC session with: on a CUDA context, at the API
// version nvprobe was built against, as the library's own probe opens its sessions.

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

namespace Zentho::Nvprobe {

inline NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS CudaSessionParams(CUcontext context) {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = {};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = context;
    params.apiVersion = NVENCAPI_VERSION;
    return params;
}

}  // namespace Zentho::Nvprobe
