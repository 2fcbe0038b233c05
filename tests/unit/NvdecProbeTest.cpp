// The NVDEC codec list per GPU model and the per-device decoder probes, against function
// tables filled with small driver functions that record what they are asked.

#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "Proc/Codecs/NvidiaManager/NvdecProbe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"
#include "support/LogCapture.h"
#include "support/ManagerPeer.h"

namespace Zentho::Proc {

namespace {

using Codec = Conf::IFormatCodecVideo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// CUDA results the loader's header does not name.
constexpr CUresult kNotInitialized = static_cast<CUresult>(3);  // CUDA_ERROR_NOT_INITIALIZED
constexpr CUresult kNotSupported = static_cast<CUresult>(801);  // CUDA_ERROR_NOT_SUPPORTED

using Query = std::tuple<cudaVideoCodec, cudaVideoChromaFormat, unsigned int>;

// What the driver functions below answer, and what they were asked. Reset by the fixture.
struct FakeDriver {
    CUresult contextResult = CUDA_SUCCESS;
    std::map<Query, CUVIDDECODECAPS> supported;  // anything else is unsupported
    CUresult capsResult = CUDA_SUCCESS;

    std::vector<Query> queries;
    bool queryOutsideContext = false;
    bool queryNotZeroed = false;
    int contextsCreated = 0;
    int liveContexts = 0;
};

FakeDriver g_driver;
int g_contextToken;

CUresult CtxCreate(CUcontext* context, unsigned int, CUdevice) {
    ++g_driver.contextsCreated;
    if (g_driver.contextResult != CUDA_SUCCESS)
        return g_driver.contextResult;
    *context = reinterpret_cast<CUcontext>(&g_contextToken);
    ++g_driver.liveContexts;
    return CUDA_SUCCESS;
}

CUresult CtxDestroy(CUcontext context) {
    if (context == reinterpret_cast<CUcontext>(&g_contextToken))
        --g_driver.liveContexts;
    return CUDA_SUCCESS;
}

CUresult DecoderCaps(CUVIDDECODECAPS* caps) {
    if (g_driver.liveContexts != 1)
        g_driver.queryOutsideContext = true;
    CUVIDDECODECAPS zero;
    std::memset(&zero, 0, sizeof(zero));
    zero.eCodecType = caps->eCodecType;
    zero.eChromaFormat = caps->eChromaFormat;
    zero.nBitDepthMinus8 = caps->nBitDepthMinus8;
    if (std::memcmp(&zero, caps, sizeof(zero)) != 0)
        g_driver.queryNotZeroed = true;

    const Query query{caps->eCodecType, caps->eChromaFormat, caps->nBitDepthMinus8};
    g_driver.queries.push_back(query);
    const auto it = g_driver.supported.find(query);
    if (it != g_driver.supported.end()) {
        *caps = it->second;
        caps->bIsSupported = 1;
    }
    return g_driver.capsResult;
}

CUVIDDECODECAPS Limits(unsigned short minWidth, unsigned int maxWidth, unsigned short minHeight,
                       unsigned int maxHeight) {
    CUVIDDECODECAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.nMinWidth = minWidth;
    caps.nMaxWidth = maxWidth;
    caps.nMinHeight = minHeight;
    caps.nMaxHeight = maxHeight;
    return caps;
}

// The (chroma format, depth) groups for which the pixel-format library has at least one
// planar, non-hardware format: yuv420p9le is the only 9-bit one; there is no 12-bit 4:2:2.
const std::vector<std::pair<cudaVideoChromaFormat, unsigned int>> kKnownGroups = {
    {cudaVideoChromaFormat_420, 0}, {cudaVideoChromaFormat_420, 1}, {cudaVideoChromaFormat_420, 2},
    {cudaVideoChromaFormat_420, 4}, {cudaVideoChromaFormat_420, 8}, {cudaVideoChromaFormat_422, 0},
    {cudaVideoChromaFormat_422, 2}, {cudaVideoChromaFormat_422, 8}, {cudaVideoChromaFormat_444, 0},
    {cudaVideoChromaFormat_444, 2}, {cudaVideoChromaFormat_444, 4}, {cudaVideoChromaFormat_444, 8},
};

class NvdecProbeTest : public ::testing::Test {
protected:
    NvdecProbeTest() {
        g_driver = FakeDriver();
        m_cuda.cuCtxCreate = CtxCreate;
        m_cuda.cuCtxDestroy = CtxDestroy;
        m_cuvid.cuvidGetDecoderCaps = DecoderCaps;
    }

    CudaFunctions m_cuda = {};
    CuvidFunctions m_cuvid = {};
    ::Zentho::Test::LogCapture m_log;
};

TEST(NvdecCodecsForModel, OnlyAnExactModelNameLosesItsDisabledCodecs) {
    const DecoderCodecTypes codecs = {
        {"h264", cudaVideoCodec_H264}, {"mjpeg", cudaVideoCodec_JPEG}, {"vp9", cudaVideoCodec_VP9}};
    const DisabledDecoderCodecs disabled = {
        {"GeForce X 1", {"vp9", "h264"}}, {"GeForce X 2", {"hevc"}}, {"GeForce X 1", {"mjpeg"}}};
    struct Case {
        const char* model;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"GeForce X 1", {"mjpeg"}},  // the first matching row counts, not the later one
        {"GeForce X 2", {"h264", "mjpeg", "vp9"}},         // disables a codec without a row
        {"geforce x 1", {"h264", "mjpeg", "vp9"}},         // case differs
        {"NVIDIA GeForce X 1", {"h264", "mjpeg", "vp9"}},  // extra text
        {"GeForce X 1 ", {"h264", "mjpeg", "vp9"}},
        {"", {"h264", "mjpeg", "vp9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        std::vector<std::string> names;
        for (const auto& [name, type] : GetDecoderCodecsForModel(c.model, codecs, disabled)) {
            names.push_back(name);
            const auto row = std::find_if(codecs.begin(), codecs.end(),
                                          [&](const auto& r) { return r.first == name; });
            EXPECT_EQ(type, row->second);
        }
        EXPECT_EQ(names, c.expected);
    }
}

TEST(NvdecCodecsForModel, GeForceGT710KeepsAllRowsBecauseHevcHasNone) {
    ASSERT_EQ(g_decoderCodecTypes.size(), 7u);
    EXPECT_EQ(GetDecoderCodecsForModel("GeForce GT 710"), g_decoderCodecTypes);
    EXPECT_EQ(GetDecoderCodecsForModel("NVIDIA GeForce RTX 4090"), g_decoderCodecTypes);
}

TEST_F(NvdecProbeTest, RestrictionsComeFromThe8Bit420AnswerOfSupportedCodecs) {
    g_driver.supported = {
        // Narrower than any default, and wider: both replace what was there.
        {{cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0}, Limits(64, 2048, 32, 1024)},
        {{cudaVideoCodec_AV1, cudaVideoChromaFormat_420, 0}, Limits(0xFFFF, 0xFFFFFFFF, 1, 65536)},
        // Supported only at 10 bits: the 8-bit 4:2:0 question says no.
        {{cudaVideoCodec_VP9, cudaVideoChromaFormat_420, 2}, Limits(1, 2, 3, 4)},
    };
    const DecoderCodecTypes codecs = {{"h264", cudaVideoCodec_H264},
                                      {"vp9", cudaVideoCodec_VP9},
                                      {"av1", cudaVideoCodec_AV1},
                                      {"mjpeg", cudaVideoCodec_JPEG}};
    std::map<std::string, Conf::FrameRestriction> restrictions = {{"h264", {48, 4096, 16, 4096}},
                                                                  {"vp9", {128, 8192, 128, 8192}},
                                                                  {"hevc", {144, 4096, 144, 2304}}};

    ProbeDecoderRestrictions(&m_cuda, &m_cuvid, 0, codecs, restrictions);

    EXPECT_EQ(restrictions, (std::map<std::string, Conf::FrameRestriction>{
                                {"h264", {64, 2048, 32, 1024}},
                                {"vp9", {128, 8192, 128, 8192}},
                                {"hevc", {144, 4096, 144, 2304}},
                                {"av1", {0xFFFF, 0xFFFFFFFF, 1, 65536}}}));
    EXPECT_THAT(g_driver.queries,
                ElementsAre(Query{cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0},
                            Query{cudaVideoCodec_VP9, cudaVideoChromaFormat_420, 0},
                            Query{cudaVideoCodec_AV1, cudaVideoChromaFormat_420, 0},
                            Query{cudaVideoCodec_JPEG, cudaVideoChromaFormat_420, 0}));
    EXPECT_FALSE(g_driver.queryOutsideContext);
    EXPECT_FALSE(g_driver.queryNotZeroed);
    EXPECT_EQ(g_driver.liveContexts, 0);
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(NvdecProbeTest, ACodecSupportedOnlyAt8Bit420GetsExactlyThePlanar420SoftwareFormats) {
    g_driver.supported = {
        {{cudaVideoCodec_MPEG2, cudaVideoChromaFormat_420, 0}, Limits(48, 4080, 16, 4080)}};

    const auto result =
        ProbeDecoderCodecs(&m_cuda, &m_cuvid, 0, {{"mpeg2video", cudaVideoCodec_MPEG2}});

    // nv12 and nv21 count as planar (two planes), as FFmpeg's descriptors have it; the
    // hardware surfaces of the same layout (cuda, vaapi, d3d11) never appear.
    EXPECT_THAT(result,
                ElementsAre(::testing::Pair(
                    "mpeg2video", ElementsAre(PixFmt::YUV420P, PixFmt::NV12, PixFmt::NV21))));
    std::vector<Query> expectedQueries;
    for (const auto& [chroma, depthMinus8] : kKnownGroups)
        expectedQueries.push_back({cudaVideoCodec_MPEG2, chroma, depthMinus8});
    EXPECT_EQ(g_driver.queries, expectedQueries);
    EXPECT_FALSE(g_driver.queryOutsideContext);
    EXPECT_FALSE(g_driver.queryNotZeroed);
    EXPECT_EQ(g_driver.contextsCreated, 1);
    EXPECT_EQ(g_driver.liveContexts, 0);
}

// Over the catalogue's own codec table: a GPU that decodes one NVDEC codec only is reported
// as decoding the codec identifier that stands for it, and nothing else.
TEST_F(NvdecProbeTest, EachNvdecCodecOfTheCatalogueIsReportedUnderItsOwnName) {
    const std::pair<cudaVideoCodec, std::string> names[] = {
        {cudaVideoCodec_H264, Codec::CODEC_ID_H264},
        {cudaVideoCodec_JPEG, Codec::CODEC_ID_MJPEG},
        {cudaVideoCodec_MPEG1, Codec::CODEC_ID_MPEG1VIDEO},
        {cudaVideoCodec_MPEG2, Codec::CODEC_ID_MPEG2VIDEO},
        {cudaVideoCodec_VP8, Codec::CODEC_ID_VP8},
        {cudaVideoCodec_VP9, Codec::CODEC_ID_VP9},
        {cudaVideoCodec_AV1, Codec::CODEC_ID_AV1},
    };
    for (const auto& [type, name] : names) {
        SCOPED_TRACE(name);
        g_driver = FakeDriver();
        g_driver.supported = {{{type, cudaVideoChromaFormat_420, 0}, Limits(48, 4096, 16, 4096)}};
        const auto result = ProbeDecoderCodecs(&m_cuda, &m_cuvid, 0, g_decoderCodecTypes);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.begin()->first, name);
    }
}

TEST_F(NvdecProbeTest, FormatsFollowChromaThenDepthAndUnsupportedCodecsAreLeftOut) {
    const std::vector<PixFmt> everyGroup = {
        PixFmt::YUV420P,     PixFmt::NV12,        PixFmt::NV21,        PixFmt::YUV420P9LE,
        PixFmt::YUV420P10LE, PixFmt::P010LE,      PixFmt::YUV420P12LE, PixFmt::P012LE,
        PixFmt::YUV420P16LE, PixFmt::P016LE,      PixFmt::YUV422P,     PixFmt::NV16,
        PixFmt::YUV422P10LE, PixFmt::P210LE,      PixFmt::YUV422P16LE, PixFmt::P216LE,
        PixFmt::YUV444P,     PixFmt::NV24,        PixFmt::YUV444P10LE, PixFmt::P410LE,
        PixFmt::YUV444P12LE, PixFmt::YUV444P16LE, PixFmt::P416LE};
    for (const auto& [chroma, depthMinus8] : kKnownGroups)
        g_driver.supported[{cudaVideoCodec_HEVC, chroma, depthMinus8}] = Limits(1, 1, 1, 1);
    g_driver.supported[{cudaVideoCodec_VP9, cudaVideoChromaFormat_444, 2}] = Limits(1, 1, 1, 1);
    g_driver.supported[{cudaVideoCodec_VP9, cudaVideoChromaFormat_420, 2}] = Limits(1, 1, 1, 1);
    // A second row under a codec already found adds nothing.
    g_driver.supported[{cudaVideoCodec_AV1, cudaVideoChromaFormat_420, 0}] = Limits(1, 1, 1, 1);
    // A failing call that still claims support: its answer counts, as NVDEC's return code
    // is not what tells support apart.
    g_driver.capsResult = kNotSupported;

    const auto result = ProbeDecoderCodecs(&m_cuda, &m_cuvid, 0,
                                           {{"vp9", cudaVideoCodec_VP9},
                                            {"h264", cudaVideoCodec_H264},
                                            {"hevc", cudaVideoCodec_HEVC},
                                            {"vp9", cudaVideoCodec_AV1}});

    EXPECT_EQ(
        result,
        (std::map<std::string, std::vector<PixFmt>>{
            {"hevc", everyGroup},
            {"vp9", {PixFmt::YUV420P10LE, PixFmt::P010LE, PixFmt::YUV444P10LE, PixFmt::P410LE}}}));
    EXPECT_EQ(g_driver.queries.size(), 4 * kKnownGroups.size());
}

TEST_F(NvdecProbeTest, ProbesThatCannotRunLeaveTheirResultsEmptyOrUnchanged) {
    CuvidFunctions withoutCaps = {};
    struct Case {
        const char* name;
        const CudaFunctions* cuda;
        const CuvidFunctions* cuvid;
        CUresult contextResult;
        int contexts;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no CUDA table", nullptr, &m_cuvid, CUDA_SUCCESS, 0, {}},
        {"no NVDEC table", &m_cuda, nullptr, CUDA_SUCCESS, 0, {}},
        {"no caps entry", &m_cuda, &withoutCaps, CUDA_SUCCESS, 0, {}},
        {"no context",
         &m_cuda,
         &m_cuvid,
         kNotInitialized,
         2,
         {"W Creating of cuda context failed. NVDEC is unavailable.",
          "W Creating of cuda context failed. NVDEC is unavailable."}},
    };
    const std::map<std::string, Conf::FrameRestriction> defaults = {{"h264", {48, 4096, 16, 4096}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        g_driver.contextResult = c.contextResult;
        g_driver.supported = {
            {{cudaVideoCodec_H264, cudaVideoChromaFormat_420, 0}, Limits(1, 2, 3, 4)}};
        m_log.Clear();
        const DecoderCodecTypes codecs = {{"h264", cudaVideoCodec_H264}};

        EXPECT_THAT(ProbeDecoderCodecs(c.cuda, c.cuvid, 0, codecs), IsEmpty());
        auto restrictions = defaults;
        ProbeDecoderRestrictions(c.cuda, c.cuvid, 0, codecs, restrictions);
        EXPECT_EQ(restrictions, defaults);

        EXPECT_THAT(g_driver.queries, IsEmpty());
        EXPECT_EQ(g_driver.contextsCreated, c.contexts);
        EXPECT_EQ(m_log.Lines(), c.log);
    }
}

TEST(NvdecQueries, AnswerFromTheRecordByExactCodecIdentifier) {
    const auto manager = NvidiaManagerTestPeer::CopyOfInstance();
    NvidiaManagerTestPeer::SetDecoders(
        *manager,
        {{"vp9", {PixFmt::YUV420P10LE}},
         {"av1", {PixFmt::NV12, PixFmt::P010LE}},
         {"h264", {PixFmt::NV12}}},
        {{"h264", {48, 4096, 16, 2304}}, {"hevc", {144, 4096, 144, 2304}}});

    EXPECT_THAT(manager->GetDecoderSupportedCodecs(), ElementsAre("av1", "h264", "vp9"));
    EXPECT_THAT(manager->GetDecoderSupportedPixFmts("av1"),
                ElementsAre(PixFmt::NV12, PixFmt::P010LE));
    EXPECT_EQ(manager->GetDecoderRestriction("h264"), (Conf::FrameRestriction{48, 4096, 16, 2304}));
    // A codec with limits but no formats, and the reverse.
    EXPECT_THAT(manager->GetDecoderSupportedPixFmts("hevc"), IsEmpty());
    EXPECT_EQ(manager->GetDecoderRestriction("vp9"), (Conf::FrameRestriction{0, 0, 0, 0}));
    for (const char* unknown : {"AV1", " h264", ""}) {
        SCOPED_TRACE(unknown);
        EXPECT_THAT(manager->GetDecoderSupportedPixFmts(unknown), IsEmpty());
        EXPECT_EQ(manager->GetDecoderRestriction(unknown), (Conf::FrameRestriction{0, 0, 0, 0}));
    }
}

}  // namespace
}  // namespace Zentho::Proc
