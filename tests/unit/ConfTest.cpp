// The codec-configuration stand-in: codec identifiers, pixel-format descriptions and the
// format filter, as the manager relies on them.

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Conf/IFormatCodecVideo.h"
#include "Conf/PixFmt.h"

namespace Zentho {
namespace {

using Codec = Conf::IFormatCodecVideo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ConfTest, CodecIdentifiersAreDistinctAndSet) {
    const std::set<std::string> ids = {
        Codec::CODEC_ID_H264,       Codec::CODEC_ID_H265,  Codec::CODEC_ID_AV1,
        Codec::CODEC_ID_VP8,        Codec::CODEC_ID_VP9,   Codec::CODEC_ID_MPEG1VIDEO,
        Codec::CODEC_ID_MPEG2VIDEO, Codec::CODEC_ID_MPEG4, Codec::CODEC_ID_MJPEG,
        Codec::CODEC_ID_VC1,
    };
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.count(""), 0u);
}

// Every known format has its own description, found both ways, with a layout a video
// format can have.
TEST(ConfTest, EveryFormatHasAConsistentDescription) {
    const auto& formats = PixFmtDescription::GetSupportedFormats();
    ASSERT_FALSE(formats.empty());
    std::set<std::string> names;
    for (PixFmt format : formats) {
        SCOPED_TRACE(static_cast<int>(format));
        const PixFmtDescription* d = PixFmtDescription::Find(format);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->format, format);
        EXPECT_FALSE(d->name.empty());
        EXPECT_TRUE(names.insert(d->name).second) << d->name << " used twice";
        PixFmt byName{};
        ASSERT_TRUE(PixFmtDescription::FindByName(d->name, byName));
        EXPECT_EQ(byName, format);
        EXPECT_LE(d->log2ChromaW, 2);
        EXPECT_LE(d->log2ChromaH, 2);
        EXPECT_GE(d->depth, 8);
        EXPECT_LE(d->depth, 16);
    }
}

// Descriptor values of FFmpeg's libavutil/pixdesc.c for the families the decoder probe
// tells apart, plus the formats its filters must reject.
TEST(ConfTest, DescriptionsCarryTheDescriptorValues) {
    constexpr uint32_t P = PixFmtDescription::kFlagPlanar;
    constexpr uint32_t HW = PixFmtDescription::kFlagHardware;
    struct Case {
        const char* name;
        uint8_t shiftW, shiftH, depth;
        uint32_t planarAndHardware;  // the two flag bits the probe reads
    };
    const Case cases[] = {
        {"yuv420p", 1, 1, 8, P},    {"nv12", 1, 1, 8, P},         {"yuv420p9le", 1, 1, 9, P},
        {"p010le", 1, 1, 10, P},    {"yuv420p12le", 1, 1, 12, P}, {"p016le", 1, 1, 16, P},
        {"yuv422p", 1, 0, 8, P},    {"p210le", 1, 0, 10, P},      {"yuv444p", 0, 0, 8, P},
        {"p410le", 0, 0, 10, P},    {"yuv444p16le", 0, 0, 16, P}, {"rgb24", 0, 0, 8, 0},
        {"bgra", 0, 0, 8, 0},       {"cuda", 1, 1, 8, HW | P},    {"vaapi", 1, 1, 8, HW | P},
        {"d3d11", 1, 1, 8, HW | P},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixFmt format{};
        ASSERT_TRUE(PixFmtDescription::FindByName(c.name, format));
        const PixFmtDescription* d = PixFmtDescription::Find(format);
        EXPECT_EQ(d->log2ChromaW, c.shiftW);
        EXPECT_EQ(d->log2ChromaH, c.shiftH);
        EXPECT_EQ(d->depth, c.depth);
        EXPECT_EQ(d->flags & (P | HW), c.planarAndHardware);
    }
}

TEST(ConfTest, FindRefusesValuesOutsideTheEnumeration) {
    const auto count = static_cast<int32_t>(PixFmtDescription::GetSupportedFormats().size());
    EXPECT_EQ(PixFmtDescription::Find(static_cast<PixFmt>(-1)), nullptr);
    EXPECT_EQ(PixFmtDescription::Find(static_cast<PixFmt>(count)), nullptr);
    PixFmt format{};
    EXPECT_FALSE(PixFmtDescription::FindByName("no such format", format));
}

// The filter keeps the caller's order (the decoder probe's format lists depend on it),
// hands each predicate its format's description, and drops formats without one.
TEST(ConfTest, FilterPixelFormatsKeepsTheGivenOrder) {
    const std::vector<PixFmt> input = {PixFmt::P010LE,          PixFmt::RGB24, PixFmt::YUV420P,
                                       static_cast<PixFmt>(-7), PixFmt::NV12,  PixFmt::CUDA};
    std::vector<PixFmt> seen;
    const auto planar = FilterPixelFormats(input, [&](const PixFmtDescription* d) {
        seen.push_back(d->format);
        return (d->flags & PixFmtDescription::kFlagPlanar) != 0;
    });
    EXPECT_THAT(planar, ElementsAre(PixFmt::P010LE, PixFmt::YUV420P, PixFmt::NV12, PixFmt::CUDA));
    EXPECT_THAT(seen, ElementsAre(PixFmt::P010LE, PixFmt::RGB24, PixFmt::YUV420P, PixFmt::NV12,
                                  PixFmt::CUDA));

    EXPECT_THAT(FilterPixelFormats({}, [](const PixFmtDescription*) { return true; }), IsEmpty());
    EXPECT_THAT(FilterPixelFormats(input, [](const PixFmtDescription*) { return false; }),
                IsEmpty());
}

}  // namespace
}  // namespace Zentho
