// The NVENC session and the per-session and per-device encoder probes, against function
// tables filled with small driver functions that record what they are asked.

#include "Proc/Codecs/NvidiaManager/DriverTables.h"
#include "Proc/Codecs/NvidiaManager/NvencProbe.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
constexpr CUresult kOutOfMemory = static_cast<CUresult>(2);  // CUDA_ERROR_OUT_OF_MEMORY

// NVENC's answer to one capability query.
struct CapsAnswer {
    NVENCSTATUS status;
    int value;
};

// What the driver functions below answer, and what they were asked. Reset by the fixture.
struct FakeDriver {
    CUresult contextResult = CUDA_SUCCESS;
    NVENCSTATUS instanceResult = NV_ENC_SUCCESS;
    bool instanceFillsOpen = true;
    NVENCSTATUS openResult = NV_ENC_SUCCESS;
    bool openWritesHandle = true;
    NVENCSTATUS countResult = NV_ENC_SUCCESS;
    uint32_t firstCount = 0;  // answer of the count call
    NVENCSTATUS listResult = NV_ENC_SUCCESS;
    std::vector<GUID> guids;                                 // what the list call has to offer
    uint32_t secondCount = 0;                                // count the list call reports
    std::map<std::pair<std::string, int>, CapsAnswer> caps;  // (codec, capability) → answer

    std::vector<std::string> calls;
    int liveContexts = 0;
    int liveSessions = 0;
    bool sessionOutsideContext = false;
    uint32_t listVersionSeen = 0;
    bool listZeroedApartFromVersion = false;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS openParams = {};
    uint32_t capacityPassed = 0;
    std::vector<uint32_t> capsVersions;
};

FakeDriver g_driver;
int g_contextToken;
int g_encoderToken;

std::string CodecName(const GUID& guid) {
    if (std::memcmp(&guid, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0)
        return "h264";
    if (std::memcmp(&guid, &NV_ENC_CODEC_HEVC_GUID, sizeof(GUID)) == 0)
        return "hevc";
    if (std::memcmp(&guid, &NV_ENC_CODEC_AV1_GUID, sizeof(GUID)) == 0)
        return "av1";
    return "unknown";
}

CUresult CtxCreate(CUcontext* context, unsigned int flags, CUdevice device) {
    g_driver.calls.push_back("cuCtxCreate flags=" + std::to_string(flags) +
                             " device=" + std::to_string(device));
    if (g_driver.contextResult != CUDA_SUCCESS)
        return g_driver.contextResult;
    *context = reinterpret_cast<CUcontext>(&g_contextToken);
    ++g_driver.liveContexts;
    return CUDA_SUCCESS;
}

CUresult CtxDestroy(CUcontext context) {
    g_driver.calls.push_back("cuCtxDestroy");
    if (context == reinterpret_cast<CUcontext>(&g_contextToken))
        --g_driver.liveContexts;
    return CUDA_SUCCESS;
}

NVENCSTATUS OpenSession(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
    g_driver.calls.push_back("nvEncOpenEncodeSessionEx");
    g_driver.openParams = *params;
    if (g_driver.openWritesHandle)
        *encoder = &g_encoderToken;
    if (g_driver.openResult == NV_ENC_SUCCESS && *encoder) {
        if (g_driver.liveContexts == 0)
            g_driver.sessionOutsideContext = true;
        ++g_driver.liveSessions;
    }
    return g_driver.openResult;
}

NVENCSTATUS DestroyEncoder(void* encoder) {
    g_driver.calls.push_back("nvEncDestroyEncoder");
    if (encoder == &g_encoderToken)
        --g_driver.liveSessions;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS GuidCount(void*, uint32_t* count) {
    g_driver.calls.push_back("nvEncGetEncodeGUIDCount");
    *count = g_driver.firstCount;
    return g_driver.countResult;
}

// Writes no more than the capacity it is given, as a sound driver does, but may report
// any count.
NVENCSTATUS Guids(void*, GUID* list, uint32_t capacity, uint32_t* count) {
    g_driver.calls.push_back("nvEncGetEncodeGUIDs");
    g_driver.capacityPassed = capacity;
    for (uint32_t i = 0; i < capacity && i < g_driver.guids.size(); ++i)
        list[i] = g_driver.guids[i];
    *count = g_driver.secondCount;
    return g_driver.listResult;
}

NVENCSTATUS EncodeCaps(void*, GUID codec, NV_ENC_CAPS_PARAM* param, int* value) {
    g_driver.calls.push_back("nvEncGetEncodeCaps " + CodecName(codec) + " " +
                             std::to_string(param->capsToQuery));
    g_driver.capsVersions.push_back(param->version);
    const auto it = g_driver.caps.find({CodecName(codec), param->capsToQuery});
    if (it == g_driver.caps.end())
        return NV_ENC_ERR_INVALID_PARAM;
    *value = it->second.value;
    return it->second.status;
}

NVENCSTATUS CreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    g_driver.calls.push_back("NvEncodeAPICreateInstance");
    g_driver.listVersionSeen = list->version;
    NV_ENCODE_API_FUNCTION_LIST zero = {};
    zero.version = list->version;
    g_driver.listZeroedApartFromVersion = std::memcmp(&zero, list, sizeof(zero)) == 0;
    if (g_driver.instanceResult != NV_ENC_SUCCESS)
        return g_driver.instanceResult;
    if (g_driver.instanceFillsOpen)
        list->nvEncOpenEncodeSessionEx = OpenSession;
    list->nvEncDestroyEncoder = DestroyEncoder;
    list->nvEncGetEncodeGUIDCount = GuidCount;
    list->nvEncGetEncodeGUIDs = Guids;
    list->nvEncGetEncodeCaps = EncodeCaps;
    return NV_ENC_SUCCESS;
}

class NvencProbeTest : public ::testing::Test {
protected:
    NvencProbeTest() {
        g_driver = FakeDriver();
        m_cuda.cuCtxCreate = CtxCreate;
        m_cuda.cuCtxDestroy = CtxDestroy;
        m_nvenc.NvEncodeAPICreateInstance = CreateInstance;
    }

    // The driver offers these codecs, each call telling the truth about the count.
    static void Offer(std::vector<GUID> guids) {
        g_driver.guids = std::move(guids);
        g_driver.firstCount = g_driver.secondCount = static_cast<uint32_t>(g_driver.guids.size());
    }

    CudaFunctions m_cuda = {};
    NvencFunctions m_nvenc = {};
    CUcontext m_context = reinterpret_cast<CUcontext>(&g_contextToken);
    ::Zentho::Test::LogCapture m_log;
};

const EncoderCodecGuids kCodecs = {{"h264", NV_ENC_CODEC_H264_GUID},
                                   {"av1", NV_ENC_CODEC_AV1_GUID}};

TEST_F(NvencProbeTest, SessionOpensWithApi121StructuresOnTheCallersContext) {
    {
        const NvencSession session(&m_nvenc, m_context);
        EXPECT_TRUE(session.IsOpen());
        EXPECT_EQ(session.Encoder(), &g_encoderToken);
        EXPECT_EQ(session.Functions().nvEncGetEncodeGUIDs, Guids);
        EXPECT_EQ(g_driver.liveSessions, 1);
    }
    EXPECT_EQ(g_driver.listVersionSeen, 0x7102000Cu);
    EXPECT_TRUE(g_driver.listZeroedApartFromVersion);

    const NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS& p = g_driver.openParams;
    EXPECT_EQ(p.version, 0x7101000Cu);
    EXPECT_EQ(p.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
    EXPECT_EQ(p.device, m_context);
    EXPECT_EQ(p.apiVersion, 0x0100000Cu);
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS expected = {};
    expected.version = p.version;
    expected.deviceType = p.deviceType;
    expected.device = p.device;
    expected.apiVersion = p.apiVersion;
    EXPECT_EQ(std::memcmp(&expected, &p, sizeof(p)), 0) << "a reserved field is not zero";

    EXPECT_THAT(g_driver.calls, ElementsAre("NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx",
                                            "nvEncDestroyEncoder"));
    EXPECT_EQ(g_driver.liveSessions, 0);
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST_F(NvencProbeTest, SessionThatCannotOpenLogsWhyAndClosesNothing) {
    struct Case {
        const char* name;
        NVENCSTATUS instanceResult;
        bool instanceFillsOpen;
        NVENCSTATUS openResult;
        bool openWritesHandle;
        std::vector<std::string> calls;
        const char* line;
        std::optional<int> openStatus;  // what the session says the open call returned
    };
    const Case cases[] = {
        {"instance refused",
         NV_ENC_ERR_INVALID_VERSION,
         true,
         NV_ENC_SUCCESS,
         true,
         {"NvEncodeAPICreateInstance"},
         "E Failed to create NVENC instance",
         std::nullopt},
        // A handle written by a failing open call must not be used or closed.
        {"session refused",
         NV_ENC_SUCCESS,
         true,
         NV_ENC_ERR_OUT_OF_MEMORY,
         true,
         {"NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx"},
         "E Failed to open NVENC session",
         NV_ENC_ERR_OUT_OF_MEMORY},
        {"session refused, no device",
         NV_ENC_SUCCESS,
         true,
         NV_ENC_ERR_NO_ENCODE_DEVICE,
         false,
         {"NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx"},
         "E Failed to open NVENC session",
         NV_ENC_ERR_NO_ENCODE_DEVICE},
        {"success without a handle",
         NV_ENC_SUCCESS,
         true,
         NV_ENC_SUCCESS,
         false,
         {"NvEncodeAPICreateInstance", "nvEncOpenEncodeSessionEx"},
         "E Failed to open NVENC session",
         std::nullopt},
        // A list without the open call cannot be used, and must not be called through.
        {"list without open call",
         NV_ENC_SUCCESS,
         false,
         NV_ENC_SUCCESS,
         true,
         {"NvEncodeAPICreateInstance"},
         "E Failed to open NVENC session",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        g_driver.instanceResult = c.instanceResult;
        g_driver.instanceFillsOpen = c.instanceFillsOpen;
        g_driver.openResult = c.openResult;
        g_driver.openWritesHandle = c.openWritesHandle;
        m_log.Clear();
        {
            const NvencSession session(&m_nvenc, m_context);
            EXPECT_FALSE(session.IsOpen());
            EXPECT_EQ(session.Encoder(), nullptr);
            EXPECT_EQ(session.Functions().version, 0x7102000Cu);
            EXPECT_EQ(session.OpenStatus(), c.openStatus);
        }
        EXPECT_EQ(g_driver.calls, c.calls);
        EXPECT_THAT(m_log.Lines(), ElementsAre(c.line));
    }
}

TEST_F(NvencProbeTest, EncodeGuidsReadOnlyWhatTheDriverWroteIntoTheList) {
    const GUID h264 = NV_ENC_CODEC_H264_GUID, hevc = NV_ENC_CODEC_HEVC_GUID,
               av1 = NV_ENC_CODEC_AV1_GUID;
    struct Case {
        const char* name;
        NVENCSTATUS countResult;
        uint32_t firstCount;
        NVENCSTATUS listResult;
        std::vector<GUID> offered;
        uint32_t secondCount;
        std::vector<std::string> expected;
        uint32_t capacity;  // passed to the list call; 0 when it must not be made
        bool logged;
    };
    const std::vector<Case> cases = {
        {"three codecs",
         NV_ENC_SUCCESS,
         3,
         NV_ENC_SUCCESS,
         {h264, hevc, av1},
         3,
         {"h264", "hevc", "av1"},
         3,
         false},
        {"count fails", NV_ENC_ERR_GENERIC, 3, NV_ENC_SUCCESS, {h264}, 1, {}, 0, true},
        {"count is 0", NV_ENC_SUCCESS, 0, NV_ENC_SUCCESS, {h264}, 1, {}, 0, true},
        {"list fails", NV_ENC_SUCCESS, 2, NV_ENC_ERR_GENERIC, {h264, av1}, 2, {}, 2, true},
        {"list shrank",
         NV_ENC_SUCCESS,
         3,
         NV_ENC_SUCCESS,
         {hevc, h264, av1},
         1,
         {"hevc"},
         3,
         false},
        // The driver gained codecs between the calls: only the two that fit are read.
        {"list grew",
         NV_ENC_SUCCESS,
         2,
         NV_ENC_SUCCESS,
         {h264, hevc, av1},
         3,
         {"h264", "hevc"},
         2,
         false},
        // A count beyond any real driver sizes the list at the bound, not at the count.
        {"absurd count",
         NV_ENC_SUCCESS,
         0xFFFFFFFFu,
         NV_ENC_SUCCESS,
         {av1},
         0xFFFFFFFFu,
         {"av1", "unknown"},
         kMaxEncodeGuids,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        g_driver.countResult = c.countResult;
        g_driver.firstCount = c.firstCount;
        g_driver.listResult = c.listResult;
        g_driver.guids = c.offered;
        g_driver.secondCount = c.secondCount;
        const NvencSession session(&m_nvenc, m_context);
        m_log.Clear();

        std::vector<std::string> names;
        for (const GUID& guid : GetEncodeGuids(session)) names.push_back(CodecName(guid));
        if (c.name == std::string("absurd count")) {
            // Entries the driver did not write stay zero.
            ASSERT_EQ(names.size(), kMaxEncodeGuids);
            names.resize(2);
        }
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(g_driver.capacityPassed, c.capacity);
        if (c.logged)
            EXPECT_THAT(m_log.Lines(), ElementsAre("E No encoder GUIDs found"));
        else
            EXPECT_THAT(m_log.Lines(), IsEmpty());
    }
}

TEST_F(NvencProbeTest, MaxFrameSizeStoresTheSignedAnswersAndStopsAtTheFirstFailure) {
    constexpr int kWidth = NV_ENC_CAPS_WIDTH_MAX, kHeight = NV_ENC_CAPS_HEIGHT_MAX;
    struct Case {
        const char* name;
        CapsAnswer width;
        CapsAnswer height;
        std::optional<Conf::FrameRestriction> expected;
        size_t queries;
    };
    const Case cases[] = {
        {"both answered", {NV_ENC_SUCCESS, 4096}, {NV_ENC_SUCCESS, 2304}, {{0, 4096, 0, 2304}}, 2},
        {"negative answers",
         {NV_ENC_SUCCESS, -1},
         {NV_ENC_SUCCESS, -4096},
         {{0, 0xFFFFFFFFu, 0, static_cast<uint32_t>(-4096)}},
         2},
        {"width fails", {NV_ENC_ERR_INVALID_PARAM, 4096}, {NV_ENC_SUCCESS, 4096}, std::nullopt, 1},
        {"height fails", {NV_ENC_SUCCESS, 4096}, {NV_ENC_ERR_GENERIC, 4096}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        g_driver.caps = {{{"h264", kWidth}, c.width}, {{"h264", kHeight}, c.height}};
        const NvencSession session(&m_nvenc, m_context);
        g_driver.calls.clear();

        EXPECT_EQ(GetMaxFrameSize(session, NV_ENC_CODEC_H264_GUID), c.expected);
        const std::vector<std::string> both = {"nvEncGetEncodeCaps h264 16",
                                               "nvEncGetEncodeCaps h264 17"};
        EXPECT_EQ(g_driver.calls, std::vector<std::string>(both.begin(), both.begin() + c.queries));
        EXPECT_THAT(g_driver.capsVersions, ::testing::Each(0x7101000Cu));
    }
}

TEST_F(NvencProbeTest, TenBitNeedsASuccessfulPositiveAnswer) {
    struct Case {
        const char* name;
        CapsAnswer answer;
        bool expected;
    };
    const Case cases[] = {
        {"1", {NV_ENC_SUCCESS, 1}, true},
        {"large", {NV_ENC_SUCCESS, 0x7FFFFFFF}, true},
        {"0", {NV_ENC_SUCCESS, 0}, false},
        {"negative", {NV_ENC_SUCCESS, -1}, false},
        {"call fails with 1 written", {NV_ENC_ERR_UNSUPPORTED_PARAM, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        g_driver.caps = {{{"av1", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE}, c.answer}};
        const NvencSession session(&m_nvenc, m_context);
        EXPECT_EQ(Supports10BitEncode(session, NV_ENC_CODEC_AV1_GUID), c.expected);
        EXPECT_EQ(g_driver.calls.back(), "nvEncGetEncodeCaps av1 39");
    }
}

TEST_F(NvencProbeTest, CodecsAreTheTableRowsWhoseGuidTheDriverReports) {
    Offer({NV_ENC_CODEC_HEVC_GUID, NV_ENC_CODEC_AV1_GUID, NV_ENC_CODEC_H264_GUID});

    EXPECT_EQ(ProbeEncoderCodecs(&m_cuda, &m_nvenc, 3, kCodecs),
              (std::set<std::string>{"av1", "h264"}));
    EXPECT_THAT(g_driver.calls,
                ElementsAre("cuCtxCreate flags=0 device=3", "NvEncodeAPICreateInstance",
                            "nvEncOpenEncodeSessionEx", "nvEncGetEncodeGUIDCount",
                            "nvEncGetEncodeGUIDs", "nvEncDestroyEncoder", "cuCtxDestroy"));
    EXPECT_FALSE(g_driver.sessionOutsideContext);
    EXPECT_EQ(g_driver.liveContexts, 0);
    EXPECT_EQ(g_driver.liveSessions, 0);
    EXPECT_THAT(m_log.Lines(), IsEmpty());

    g_driver.calls.clear();
    Offer({NV_ENC_CODEC_HEVC_GUID});
    EXPECT_THAT(ProbeEncoderCodecs(&m_cuda, &m_nvenc, 0, kCodecs), IsEmpty());
}

// Over the catalogue's own table: a GPU that encodes one NVENC codec only is reported as
// encoding the codec identifier that stands for it, and nothing else.
TEST_F(NvencProbeTest, EachNvencCodecOfTheCatalogueIsReportedUnderItsOwnName) {
    const std::pair<GUID, std::string> names[] = {
        {NV_ENC_CODEC_H264_GUID, Codec::CODEC_ID_H264},
        {NV_ENC_CODEC_AV1_GUID, Codec::CODEC_ID_AV1},
    };
    for (const auto& [guid, name] : names) {
        SCOPED_TRACE(name);
        Offer({guid});
        EXPECT_EQ(ProbeEncoderCodecs(&m_cuda, &m_nvenc, 0, g_encoderCodecGuids),
                  std::set<std::string>{name});
    }
}

TEST_F(NvencProbeTest, ProbesThatCannotRunLeaveTheirResultsEmptyOrUnchanged) {
    const std::map<std::string, Conf::FrameRestriction> defaults = {{"h264", {0, 4096, 0, 4096}}};
    struct Case {
        const char* name;
        bool withCuda;
        bool withNvenc;
        CUresult contextResult;
        NVENCSTATUS instanceResult;
        uint32_t guidCount;
        std::vector<std::string> codecsLog;
        std::vector<std::string> capabilitiesLog;
    };
    const Case cases[] = {
        {"no CUDA table", false, true, CUDA_SUCCESS, NV_ENC_SUCCESS, 1, {}, {}},
        {"no NVENC table", true, false, CUDA_SUCCESS, NV_ENC_SUCCESS, 1, {}, {}},
        {"no context",
         true,
         true,
         kOutOfMemory,
         NV_ENC_SUCCESS,
         1,
         {"W Creating of cuda context failed. NVENC is unavailable."},
         {"W Creating of cuda context failed during NVENC capabilities query."}},
        {"instance refused",
         true,
         true,
         CUDA_SUCCESS,
         NV_ENC_ERR_INVALID_VERSION,
         1,
         {"E Failed to create NVENC instance"},
         {"E Failed to create NVENC instance"}},
        {"no GUIDs",
         true,
         true,
         CUDA_SUCCESS,
         NV_ENC_SUCCESS,
         0,
         {"E No encoder GUIDs found"},
         {"E No encoder GUIDs found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_driver = FakeDriver();
        Offer({NV_ENC_CODEC_H264_GUID});
        g_driver.firstCount = c.guidCount;
        g_driver.contextResult = c.contextResult;
        g_driver.instanceResult = c.instanceResult;
        g_driver.caps = {{{"h264", NV_ENC_CAPS_WIDTH_MAX}, {NV_ENC_SUCCESS, 1920}},
                         {{"h264", NV_ENC_CAPS_HEIGHT_MAX}, {NV_ENC_SUCCESS, 1080}},
                         {{"h264", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE}, {NV_ENC_SUCCESS, 1}}};
        const CudaFunctions* cuda = c.withCuda ? &m_cuda : nullptr;
        const NvencFunctions* nvenc = c.withNvenc ? &m_nvenc : nullptr;

        m_log.Clear();
        EXPECT_THAT(ProbeEncoderCodecs(cuda, nvenc, 0, kCodecs), IsEmpty());
        EXPECT_EQ(m_log.Lines(), c.codecsLog);

        m_log.Clear();
        auto restrictions = defaults;
        std::map<std::string, bool> tenBit;
        ProbeEncoderCapabilities(cuda, nvenc, 0, kCodecs, restrictions, tenBit);
        EXPECT_EQ(restrictions, defaults);
        EXPECT_THAT(tenBit, IsEmpty());
        EXPECT_EQ(m_log.Lines(), c.capabilitiesLog);

        EXPECT_EQ(g_driver.liveContexts, 0);
        EXPECT_EQ(g_driver.liveSessions, 0);
    }
}

TEST_F(NvencProbeTest, CapabilitiesReplaceDefaultsOnlyWhereBothSizesAreAnswered) {
    Offer({NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID, NV_ENC_CODEC_AV1_GUID});
    g_driver.caps = {
        // H.264: a size larger than the default still replaces it; no 10-bit.
        {{"h264", NV_ENC_CAPS_WIDTH_MAX}, {NV_ENC_SUCCESS, 8192}},
        {{"h264", NV_ENC_CAPS_HEIGHT_MAX}, {NV_ENC_SUCCESS, 8192}},
        {{"h264", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE}, {NV_ENC_SUCCESS, 0}},
        // AV1: the width query fails, so its default stays, but 10-bit is stored.
        {{"av1", NV_ENC_CAPS_HEIGHT_MAX}, {NV_ENC_SUCCESS, 4096}},
        {{"av1", NV_ENC_CAPS_SUPPORT_10BIT_ENCODE}, {NV_ENC_SUCCESS, 1}},
        // HEVC has no row: never asked.
        {{"hevc", NV_ENC_CAPS_WIDTH_MAX}, {NV_ENC_SUCCESS, 1}},
        {{"hevc", NV_ENC_CAPS_HEIGHT_MAX}, {NV_ENC_SUCCESS, 1}},
    };
    std::map<std::string, Conf::FrameRestriction> restrictions = {
        {"h264", {0, 4096, 0, 4096}}, {"hevc", {0, 8192, 0, 8192}}, {"av1", {0, 8192, 0, 8192}}};
    std::map<std::string, bool> tenBit;

    ProbeEncoderCapabilities(&m_cuda, &m_nvenc, 1, kCodecs, restrictions, tenBit);

    EXPECT_EQ(restrictions,
              (std::map<std::string, Conf::FrameRestriction>{{"h264", {0, 8192, 0, 8192}},
                                                             {"hevc", {0, 8192, 0, 8192}},
                                                             {"av1", {0, 8192, 0, 8192}}}));
    EXPECT_EQ(tenBit, (std::map<std::string, bool>{{"av1", true}, {"h264", false}}));
    EXPECT_THAT(
        g_driver.calls,
        ElementsAre("cuCtxCreate flags=0 device=1", "NvEncodeAPICreateInstance",
                    "nvEncOpenEncodeSessionEx", "nvEncGetEncodeGUIDCount", "nvEncGetEncodeGUIDs",
                    "nvEncGetEncodeCaps h264 16", "nvEncGetEncodeCaps h264 17",
                    "nvEncGetEncodeCaps h264 39", "nvEncGetEncodeCaps av1 16",
                    "nvEncGetEncodeCaps av1 39", "nvEncDestroyEncoder", "cuCtxDestroy"));
    EXPECT_EQ(g_driver.liveContexts, 0);
    EXPECT_EQ(g_driver.liveSessions, 0);
    EXPECT_THAT(m_log.Lines(), IsEmpty());
}

TEST(NvencQueries, AnswerFromTheRecordByExactCodecIdentifier) {
    const auto manager = NvidiaManagerTestPeer::CopyOfInstance();
    // A codec can be encoded while its 10-bit query failed (stored false).
    NvidiaManagerTestPeer::SetEncoders(*manager, {"h264", "av1"}, {{"h264", false}, {"av1", true}});

    EXPECT_THAT(manager->GetEncoderSupportedCodecs(), ElementsAre("av1", "h264"));
    struct Case {
        const char* codec;
        bool expected;
    };
    const Case cases[] = {
        {"av1", true},  {"h264", false}, {"hevc", false},
        {"AV1", false}, {"av1 ", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(manager->Is10BitEncoderSupported(c.codec), c.expected);
    }
}

}  // namespace
}  // namespace Zentho::Proc
