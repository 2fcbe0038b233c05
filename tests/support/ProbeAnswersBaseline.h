// The probe document's baseline with what the probe client's tests look for: one GPU that
// decodes and encodes H.264, shared by the tests of both platforms.

#pragma once

#include "Proc/Codecs/NvidiaProbeClient/ProbeDocument.h"

namespace Zentho::Test {

inline Proc::ProbeAnswers ClientTestAnswers() {
    Proc::ProbeAnswers a = Proc::ProbeDocument::Baseline();
    a.initialized = a.accelerationAvailable = a.encoderAvailable = a.decoderAvailable = true;
    a.gpuIndex = 1;
    a.encoderCodecs = {"h264"};
    a.encoder10Bit = {{"av1", false}, {"h264", false}};
    a.decoderCodecs = {{"h264", {"yuv420p", "nv12"}}};
    a.decoderRestrictions = {{"h264", {48, 4096, 16, 4096}}};
    a.decoderRestrictionSources = {{"h264", "probed"}};
    a.possibleDecoderCodecs = {"h264", "hevc"};
    a.possibleEncoderCodecs = {"av1", "h264"};
    a.cudaVisibleDevices = "1";
    a.driverVersion = "536.04";
    a.cudaDriverApiVersion = 12020;
    a.gpus = {"NVIDIA GeForce RTX 3080"};
    a.log = {{"INFO", "Successfully initialize NVAPI"}};
    return a;
}

}  // namespace Zentho::Test
