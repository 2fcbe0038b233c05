// The acceleration status report, line by line, as real glog records.

#include "Proc/Codecs/NvidiaManager/StatusReport.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "support/LogCapture.h"

namespace Zentho::Proc {
namespace {

using Codec = Conf::IFormatCodecVideo;
using ::testing::ElementsAreArray;

std::string Name(PixFmt format) {
    return PixFmtDescription::Find(format)->name;
}

// A GT 710 whose CUDA works, with no NVENC and NVDEC decoding H.264 into two formats.
StatusReportInput Gt710() {
    StatusReportInput input;
    input.displayDriverVersion = 46109;
    input.cudaLoaded = true;
    input.cudaInitialized = true;
    input.driverApiVersion = 8100;
    input.deviceName = "GeForce GT 710";
    input.encoderAvailable = false;
    input.encoderRestrictions = g_defaultEncoderRestrictions;
    input.decoderAvailable = true;
    input.decoderCodecs = {{Codec::CODEC_ID_H264, {PixFmt::NV12, PixFmt::YUV420P}}};
    input.decoderRestrictions = g_defaultDecoderRestrictions;
    return input;
}

std::vector<std::string> Report(const StatusReportInput& input) {
    ::Zentho::Test::LogCapture log;
    WriteStatusReport(input);
    return log.Lines();
}

const std::string kH264 = Codec::CODEC_ID_H264;

TEST(StatusReportTest, Gt710WithH264Decoding) {
    ::Zentho::Test::LogCapture log;
    WriteStatusReport(Gt710());

    EXPECT_THAT(log.Lines(),
                ElementsAreArray(std::vector<std::string>{
                    "I Status of NVidia GPU Acceleration:",
                    "I   Display driver version: 46109",
                    "I   Driver API version: available, driver API version 8100",
                    "I   GPU Acceleration is enabled in driver options",
                    "I   Device: GeForce GT 710",
                    "I   Nvidia encoder: not found",
                    "I   NVENC capabilities:",
                    "I   Nvidia decoder: available",
                    "I     NVDEC supports: " + kH264 + " with pixfmts nv12, yuv420p",
                    "I   NVDEC capabilities:",
                    "I     " + kH264 + ": min width: 48, max width: 4096, min height: 16, " +
                        "max height: 4096",
                    "I   Manually disabled NVDEC decoders: ",
                    "I     " + Codec::CODEC_ID_H265,
                }));
    for (const auto& record : log.Records()) {
        EXPECT_EQ(record.file, "Proc/Codecs/NvidiaManager/NvidiaManager") << record.text;
    }
}

// Each case changes that GT 710 in one respect and gives the whole report.
TEST(StatusReportTest, EdgeCases) {
    const std::vector<std::string> head = {
        "I Status of NVidia GPU Acceleration:",
        "I   Display driver version: 46109",
        "I   Driver API version: available, driver API version 8100",
        "I   GPU Acceleration is enabled in driver options",
    };
    const std::string h264Decoding =
        "I     " + kH264 + ": min width: 48, max width: 4096, min height: 16, max height: 4096";
    const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The lines after the device when the encoder part is as for that GT 710.
    const std::vector<std::string> noEncoder = {"I   Nvidia encoder: not found",
                                                "I   NVENC capabilities:"};
    const std::vector<std::string> h264Decoder = {
        "I   Nvidia decoder: available",
        "I     NVDEC supports: " + kH264 + " with pixfmts nv12, yuv420p",
        "I   NVDEC capabilities:",
        h264Decoding,
    };

    struct Case {
        const char* name;
        std::function<void(StatusReportInput&)> change;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"CUDA did not load",
         [](StatusReportInput& in) {
             in.cudaLoaded = false;
             in.cudaInitialized = false;
             in.driverApiVersion = 0;
             in.deviceName = "No device";
         },
         join(join({"I Status of NVidia GPU Acceleration:", "I   Display driver version: 46109",
                    "I   Driver API version: not found, driver API version 0",
                    "I   GPU Acceleration is disabled in driver options", "I   Device: No device"},
                   noEncoder),
              h264Decoder)},
        {"encoder codecs with and without limits; limits of codecs not encoded are skipped",
         [](StatusReportInput& in) {
             in.encoderAvailable = true;
             in.encoderCodecs = {Codec::CODEC_ID_VP9, Codec::CODEC_ID_H264};
         },
         join(join(join(head,
                        {"I   Device: GeForce GT 710", "I   Nvidia encoder: available",
                         "I     NVENC supports: " + kH264,
                         "I     NVENC supports: " + Codec::CODEC_ID_VP9, "I   NVENC capabilities:",
                         "I     " + kH264 +
                             ": min width: 0, max width: 4096, min height: 0, max height: "
                             "4096"}),
                   h264Decoder),
              {"I   Manually disabled NVDEC decoders: ", "I     " + Codec::CODEC_ID_H265})},
        {"a second decoder codec with a single format",
         [](StatusReportInput& in) { in.decoderCodecs[Codec::CODEC_ID_VP9] = {PixFmt::P010LE}; },
         join(join(head, {"I   Device: GeForce GT 710"}),
              join(noEncoder,
                   {"I   Nvidia decoder: available",
                    "I     NVDEC supports: " + kH264 + " with pixfmts nv12, yuv420p",
                    "I     NVDEC supports: " + Codec::CODEC_ID_VP9 + " with pixfmts p010le",
                    "I   NVDEC capabilities:", h264Decoding,
                    "I     " + Codec::CODEC_ID_VP9 +
                        ": min width: 144, max width: 8192, min height: 144, max height: 8192",
                    "I   Manually disabled NVDEC decoders: ", "I     " + Codec::CODEC_ID_H265}))},
        {"no decoder codecs: headers only",
         [](StatusReportInput& in) {
             in.decoderAvailable = false;
             in.decoderCodecs.clear();
         },
         join(join(head, {"I   Device: GeForce GT 710"}),
              join(noEncoder,
                   {"I   Nvidia decoder: not found", "I   NVDEC capabilities:",
                    "I   Manually disabled NVDEC decoders: ", "I     " + Codec::CODEC_ID_H265}))},
        // The manual exclusions name exact models: neither a case variant nor a longer
        // name is the same board.
        {"device name in another letter case",
         [](StatusReportInput& in) { in.deviceName = "GEFORCE GT 710"; },
         join(join(head, {"I   Device: GEFORCE GT 710"}), join(noEncoder, h264Decoder))},
        {"device name containing the model",
         [](StatusReportInput& in) { in.deviceName = "NVIDIA GeForce GT 710"; },
         join(join(head, {"I   Device: NVIDIA GeForce GT 710"}), join(noEncoder, h264Decoder))},
        {"limits written unsigned",
         [](StatusReportInput& in) {
             in.decoderRestrictions[kH264] = {0, 4294967295u, 1, 2147483648u};
         },
         join(join(head, {"I   Device: GeForce GT 710"}),
              join(noEncoder,
                   {"I   Nvidia decoder: available",
                    "I     NVDEC supports: " + kH264 + " with pixfmts nv12, yuv420p",
                    "I   NVDEC capabilities:",
                    "I     " + kH264 +
                        ": min width: 0, max width: 4294967295, min height: 1, max "
                        "height: 2147483648",
                    "I   Manually disabled NVDEC decoders: ", "I     " + Codec::CODEC_ID_H265}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusReportInput input = Gt710();
        c.change(input);
        EXPECT_THAT(Report(input), ElementsAreArray(c.expected));
    }
}

TEST(JoinToStringTest, Cases) {
    struct Case {
        std::vector<PixFmt> formats;
        const char* separator;
        const char* expected;
    };
    const Case cases[] = {
        {{}, ", ", ""},
        {{PixFmt::NV12}, ", ", "nv12"},
        {{PixFmt::NV12, PixFmt::P010LE, PixFmt::YUV444P}, ", ", "nv12, p010le, yuv444p"},
        {{PixFmt::NV12, PixFmt::P010LE}, "", "nv12p010le"},
        {{PixFmt::NV12, PixFmt::P010LE}, " | ", "nv12 | p010le"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(JoinToString(c.formats, c.separator, Name), c.expected);
    }
    // The cut counts the separator's characters, whatever the elements' texts are.
    EXPECT_EQ(JoinToString({PixFmt::NV12}, ", ", [](PixFmt) { return std::string(); }), "");
    EXPECT_EQ(JoinToString({PixFmt::NV12, PixFmt::NV12}, "-", [](PixFmt) { return "x"; }), "x-x");
}

}  // namespace
}  // namespace Zentho::Proc
