// The GPU model catalogue: its tables' own invariants, the name matching and the
// decoder/encoder decisions built on it, and the codecs that could ever be offered.

#include "Proc/Codecs/NvidiaManager/GpuCatalogue.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Conf/IFormatCodecVideo.h"
#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"
#include "support/ManagerPeer.h"
#include "support/NamesOnlyNvApi.h"

namespace Zentho::Proc {
namespace {

using Codec = Conf::IFormatCodecVideo;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

bool InCatalogueAsModel(const std::string& model) {
    return std::any_of(g_gpuModelChips.begin(), g_gpuModelChips.end(),
                       [&](const ModelChip& row) { return row.first == model; });
}

bool InCatalogueAsChip(const std::string& chip) {
    return std::any_of(g_gpuModelChips.begin(), g_gpuModelChips.end(),
                       [&](const ModelChip& row) { return row.second == chip; });
}

TEST(GpuCatalogueTableTest, ModelChipRowsKeepTheirDuplicatesAndNoneIsEmpty) {
    ASSERT_EQ(g_gpuModelChips.size(), 145u);
    for (const auto& [model, chip] : g_gpuModelChips) {
        EXPECT_FALSE(model.empty());
        EXPECT_FALSE(chip.empty()) << model;
    }

    std::map<ModelChip, int> pairCount;
    std::map<std::string, std::set<std::string>> chipsOfModel;
    for (const auto& row : g_gpuModelChips) {
        ++pairCount[row];
        chipsOfModel[row.first].insert(row.second);
    }
    std::vector<ModelChip> twice;
    for (const auto& [row, count] : pairCount) {
        EXPECT_LE(count, 2) << row.first;
        if (count == 2)
            twice.push_back(row);
    }
    EXPECT_THAT(
        twice,
        ElementsAre(ModelChip{"GeForce GTX 1080", "GP104"}, ModelChip{"GeForce GTX 940MX", "GM108"},
                    ModelChip{"Quadro M4000", "GM204"}, ModelChip{"Quadro P5000", "GP104"},
                    ModelChip{"Quadro RTX 3000", "TU106"}));
    std::vector<std::string> onTwoChips;
    for (const auto& [model, chips] : chipsOfModel) {
        if (chips.size() > 1)
            onTwoChips.push_back(model);
    }
    EXPECT_THAT(onTwoChips, ElementsAre("Quadro M2000", "Quadro P2000"));
    EXPECT_THAT(chipsOfModel["Quadro M2000"], ElementsAre("GM107", "GM206"));
    EXPECT_THAT(chipsOfModel["Quadro P2000"], ElementsAre("GP106", "GP107"));

    // The trailing blank is part of the data: a row of its own beside "Titan RTX".
    EXPECT_TRUE(InCatalogueAsModel("Titan RTX "));
    EXPECT_TRUE(InCatalogueAsModel("Titan RTX"));
}

// A chip is named by its code (family letters, three digits, an optional revision letter):
// a misspelt code ("GP1O4", "TU 106", a trailing blank) would match no exclusion entry and
// silently offer a codec the chip lacks.
TEST(GpuCatalogueTableTest, EveryChipIsNamedByItsCode) {
    const std::regex code("(GM|GP|GV|TU|GA)[12][0-9]{2}B?");
    for (const auto& [model, chip] : g_gpuModelChips)
        EXPECT_TRUE(std::regex_match(chip, code)) << model << ": \"" << chip << "\"";
    for (const auto* chips : {&g_noDecoderChips, &g_noEncoderChips}) {
        for (const auto& chip : *chips) EXPECT_TRUE(std::regex_match(chip, code)) << chip;
    }
}

TEST(GpuCatalogueTableTest, EveryExcludedChipAndModelIsInTheCatalogue) {
    for (const auto* chips : {&g_noDecoderChips, &g_noEncoderChips}) {
        for (const auto& chip : *chips) EXPECT_TRUE(InCatalogueAsChip(chip)) << chip;
    }
    for (const auto* models : {&g_noDecoderModels, &g_noEncoderModels}) {
        for (const auto& model : *models) EXPECT_TRUE(InCatalogueAsModel(model)) << model;
    }
}

// How the driver reports a catalogue model: with the maker's name in front.
std::string DriverName(const std::string& model) {
    return "NVIDIA " + model;
}

TEST(GpuSupportTest, AChipEntryRefusesEveryModelBuiltOnIt) {
    for (const auto& [model, chip] : g_gpuModelChips) {
        SCOPED_TRACE(model + " / " + chip);
        for (const auto& excluded : g_noDecoderChips) {
            if (ContainsNoCase(chip, excluded)) {
                EXPECT_FALSE(IsDecoderSupportedByGpu(DriverName(model)));
            }
        }
        for (const auto& excluded : g_noEncoderChips) {
            if (ContainsNoCase(chip, excluded)) {
                EXPECT_FALSE(IsEncoderSupportedByGpu(DriverName(model)));
            }
        }
    }
}

// A longer model number is another board ("Quadro P5000" is not a "Quadro P500").
TEST(GpuSupportTest, AModelEntryRefusesItsBoardOnly) {
    for (const auto& model : g_noDecoderModels) {
        SCOPED_TRACE(model);
        EXPECT_FALSE(IsDecoderSupportedByGpu(DriverName(model)));
        EXPECT_TRUE(IsDecoderSupportedByGpu(DriverName(model) + "0"));
    }
    for (const auto& model : g_noEncoderModels) {
        SCOPED_TRACE(model);
        EXPECT_FALSE(IsEncoderSupportedByGpu(DriverName(model)));
        EXPECT_TRUE(IsEncoderSupportedByGpu(DriverName(model) + "0"));
    }
}

// Until the capability query answers, and whenever it cannot, the defaults are the
// limits a host is told: every codec either probe may report needs one.
TEST(GpuCatalogueTableTest, EveryProbedCodecHasDefaultLimits) {
    const NvidiaManager& manager = NvidiaManagerTestPeer::InstanceWithoutAdapters();
    for (const auto& codec : manager.GetPossibleDecoderCodecs()) {
        SCOPED_TRACE("decoder " + codec);
        const Conf::FrameRestriction limits = manager.GetDecoderRestriction(codec);
        EXPECT_GT(limits.minWidth, 0u);
        EXPECT_GT(limits.minHeight, 0u);
        EXPECT_LE(limits.minWidth, limits.maxWidth);
        EXPECT_LE(limits.minHeight, limits.maxHeight);
    }
    for (const auto& codec : manager.GetPossibleEncoderCodecs()) {
        SCOPED_TRACE("encoder " + codec);
        const auto limits = g_defaultEncoderRestrictions.find(codec);
        ASSERT_NE(limits, g_defaultEncoderRestrictions.end());
        EXPECT_GT(limits->second.maxWidth, 0u);
        EXPECT_GT(limits->second.maxHeight, 0u);
    }
}

// The codec tables' NVIDIA codecs are checked through the probes (NvdecProbeTest,
// NvencProbeTest), their order through PossibleDecoderCodecs and PossibleEncoderCodecs below.

// Over every format the codec layer knows, each chroma filter keeps the planar and
// semi-planar layouts of its subsampling, hardware surfaces included (the bit-depth
// predicate of the probe is what drops those).
TEST(GpuCatalogueTableTest, ChromaFormatFiltersSelectTheirSubsampling) {
    const std::vector<std::pair<cudaVideoChromaFormat, std::vector<PixFmt>>> expected = {
        {cudaVideoChromaFormat_420,
         {PixFmt::YUV420P, PixFmt::NV12, PixFmt::NV21, PixFmt::YUV420P9LE, PixFmt::YUV420P10LE,
          PixFmt::P010LE, PixFmt::YUV420P12LE, PixFmt::P012LE, PixFmt::YUV420P16LE, PixFmt::P016LE,
          PixFmt::CUDA, PixFmt::VAAPI, PixFmt::D3D11}},
        {cudaVideoChromaFormat_422,
         {PixFmt::YUV422P, PixFmt::NV16, PixFmt::YUV422P10LE, PixFmt::P210LE, PixFmt::YUV422P16LE,
          PixFmt::P216LE}},
        {cudaVideoChromaFormat_444,
         {PixFmt::YUV444P, PixFmt::NV24, PixFmt::YUV444P10LE, PixFmt::P410LE, PixFmt::YUV444P12LE,
          PixFmt::YUV444P16LE, PixFmt::P416LE}},
    };
    ASSERT_EQ(g_chromaFormatFilters.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_chromaFormatFilters[i].first, expected[i].first);
        EXPECT_EQ(FilterPixelFormats(PixFmtDescription::GetSupportedFormats(),
                                     g_chromaFormatFilters[i].second),
                  expected[i].second);
    }
}

TEST(ContainsNoCaseTest, Cases) {
    struct Case {
        const char* text;
        const char* part;
        bool found;
    };
    const Case cases[] = {
        {"NVIDIA GeForce GTX 1080", "geforce gtx", true},
        {"nvidia geforce", "GEFORCE", true},
        {"GP104B", "GP104", true},
        {"abc", "abc", true},
        {"xaab", "aab", true},                  // a partial match must not skip the real one
        {"abc", "", true},                      // empty part: found in any non-empty text
        {"", "", false},                        // ... but not in an empty one
        {"ab", "abc", false},                   // longer than the text
        {"GeForce-GTX", "geforce gtx", false},  // only letters fold, '-' is not ' '
        {"\xC4\xE4", "\xE4\xE4", false},        // bytes outside ASCII compare exactly
        {"GM108", "GM107", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.part);
        EXPECT_EQ(ContainsNoCase(c.text, c.part), c.found);
    }
}

TEST(ContainsModelTest, MatchesOnlyWholeModelNumbers) {
    struct Case {
        const char* gpuName;
        const char* model;
        bool found;
    };
    const Case cases[] = {
        {"Quadro P5000", "Quadro P500", false},  // a longer model number
        {"Quadro P5200", "Quadro P520", false},
        {"Quadro P500", "Quadro P500", true},
        {"NVIDIA Quadro P520", "quadro p520", true},
        {"NVIDIA GeForce GTX 1050 Ti", "GeForce GTX 1050", true},  // followed by a blank
        {"NVIDIA A100-SXM4-40GB", "NVIDIA A100", true},            // followed by '-'
        {"Tesla V100-PCIE-16GB", "Tesla V100", true},
        {"NVIDIA GeForce GTX 940MX", "GeForce GTX 940M", false},
        {"XGeForce MX150", "GeForce MX150", false},  // preceded by a letter
        {"1Tesla M4", "Tesla M4", false},            // preceded by a digit
        {"Tesla M40 Tesla M4", "Tesla M4", true},    // a later occurrence counts
        {"NVIDIA Titan RTX", "Titan RTX ", false},   // the trailing blank must be there
        {"NVIDIA Titan RTX Z", "Titan RTX ", true},
        {"GeForce", "", false},  // an empty model would list every GPU
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gpuName) + " / " + c.model);
        EXPECT_EQ(ContainsModel(c.gpuName, c.model), c.found);
    }
}

TEST(IsGpuListedTest, TriesEveryMatchingRow) {
    // "GeForce GTX 1050" (GP106) matches first; the search must go on to the Ti's GP107.
    EXPECT_TRUE(IsGpuListed("NVIDIA GeForce GTX 1050 Ti", {}, {"GP107"}));
    EXPECT_TRUE(IsGpuListed("NVIDIA GeForce GTX 1050 Ti", {}, {"GP106"}));
    EXPECT_FALSE(IsGpuListed("NVIDIA GeForce GTX 1050", {}, {"GP107"}));
    // Chip codes are matched as parts of the row's chip: "GP104" lists GP104B models too.
    EXPECT_TRUE(IsGpuListed("GeForce GTX 1070M", {}, {"gp104"}));
    EXPECT_TRUE(IsGpuListed("Some GPU", {"some"}, {}));
    EXPECT_FALSE(IsGpuListed("Some GPU", {}, {}));
}

TEST(GpuSupportTest, DecoderAndEncoderPerGpuName) {
    struct Case {
        const char* gpuName;
        bool decoder;
        bool encoder;
    };
    const Case cases[] = {
        {"NVIDIA GeForce MX150", false, false},      // model list; chip GP108 has no NVENC
        {"NVIDIA GeForce MX330", false, false},      // the same
        {"NVIDIA GeForce MX350", true, false},       // chip GP107 decodes; model list for NVENC
        {"nvidia geforce gtx 940mx", false, false},  // GM108, whatever the letter case
        {"NVIDIA A100-SXM4-40GB", true, false},      // GA100
        {"NVIDIA GeForce GT 1030", true, false},     // GP108
        {"NVIDIA GeForce RTX 3080", true, true},
        {"NVIDIA GeForce MX450", false, true},    // chip TU117 is not listed
        {"NVIDIA GeForce RTX 4090", true, true},  // not in the catalogue at all
        {"Quadro P5000", true, true},             // GP104, not "Quadro P500"
        {"Quadro P5200", true, true},             // GP104, not "Quadro P520"
        {"NVIDIA Quadro P500", false, false},
        {"Quadro P520", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gpuName);
        EXPECT_EQ(IsDecoderSupportedByGpu(c.gpuName), c.decoder);
        EXPECT_EQ(IsEncoderSupportedByGpu(c.gpuName), c.encoder);
    }
}

TEST(GpuSupportTest, AnyGpuOfTheMachine) {
    struct Case {
        const char* name;
        std::vector<std::string> gpus;
        bool decoder;
        bool encoder;
    };
    const Case cases[] = {
        {"no GPU names", {}, false, false},
        {"one GPU without either", {"NVIDIA GeForce MX150"}, false, false},
        {"one GPU is enough", {"NVIDIA GeForce MX150", "NVIDIA GeForce RTX 2060"}, true, true},
        {"decoder only", {"NVIDIA GeForce MX350"}, true, false},
        {"encoder only", {"NVIDIA GeForce MX450"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ::Zentho::Test::NamesOnlyNvApi nvapi(c.gpus);
        EXPECT_EQ(AnyGpuSupportsDecoder(nvapi), c.decoder);
        EXPECT_EQ(AnyGpuSupportsEncoder(nvapi), c.encoder);
    }
}

TEST(CodecPotentialTest, PossibleCodecsInTableOrder) {
    EXPECT_THAT(PossibleDecoderCodecs(),
                ElementsAre(Codec::CODEC_ID_H264, Codec::CODEC_ID_MJPEG, Codec::CODEC_ID_MPEG1VIDEO,
                            Codec::CODEC_ID_MPEG2VIDEO, Codec::CODEC_ID_VP8, Codec::CODEC_ID_VP9,
                            Codec::CODEC_ID_AV1));
    EXPECT_THAT(PossibleEncoderCodecs(), ElementsAre(Codec::CODEC_ID_H264, Codec::CODEC_ID_AV1));
}

// The manager answers from the tables alone, so a machine without NVIDIA hardware (an
// empty file-system root) still gets both lists in full.
TEST(CodecPotentialTest, ManagerAnswersWithoutNvidiaHardware) {
    const NvidiaManager& manager = NvidiaManagerTestPeer::InstanceWithoutAdapters();
    EXPECT_EQ(manager.GetPossibleDecoderCodecs(), PossibleDecoderCodecs());
    EXPECT_EQ(manager.GetPossibleEncoderCodecs(), PossibleEncoderCodecs());
    EXPECT_FALSE(manager.isInitialized());
}

}  // namespace
}  // namespace Zentho::Proc
