#pragma once
// NVDEC: which codecs the probes consider for a GPU model.

#include <string>
#include <utility>
#include <vector>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>

namespace Zentho::Proc {

// g_decoderCodecTypes without the codecs g_disabledDecoderCodecs lists for exactly this
// model name.
std::vector<std::pair<std::string, cudaVideoCodec>> GetDecoderCodecsForModel(const std::string& model);

}  // namespace Zentho::Proc
