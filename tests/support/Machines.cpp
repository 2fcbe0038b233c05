// Machines described once for the tests.

#include "support/Machines.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

namespace Zentho::Test {

using nlohmann::json;

namespace {

// The GPU models Machine() knows by name; any other name is the first one's.
struct Model {
    const char* name;
    const char* device;
    const char* computeCapability;
};
const Model kModels[] = {
    {"NVIDIA GeForce RTX 3090", "0x2204", "8.6"},
    {"NVIDIA T400", "0x1ff2", "7.5"},
};

const Model& ModelNamed(const std::string& name) {
    for (const Model& model : kModels) {
        if (name == model.name)
            return model;
    }
    return kModels[0];
}

std::vector<std::string> JsonNamesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".json")
            names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

json Machine(const std::vector<std::string>& names, const std::string& description) {
    json pci = json::array({{{"address", "0000:00:02.0"},
                             {"vendor", "0x8086"},
                             {"device", "0x9bc4"},
                             {"class", "0x030000"}}});
    json gpus = json::array();
    for (size_t i = 0; i < names.size(); ++i) {
        char address[32];
        std::snprintf(address, sizeof(address), "0000:%02zx:00.0", i + 1);
        const Model& model = ModelNamed(names[i]);
        pci.push_back({{"address", address},
                       {"vendor", "0x10de"},
                       {"device", model.device},
                       {"class", "0x030000"}});
        gpus.push_back({{"name", names[i]},
                        {"pci_address", address},
                        {"compute_capability", model.computeCapability}});
    }
    return {{"description", description}, {"pci", pci}, {"gpus", gpus}};
}

std::vector<std::string> BundledProfileNames() {
    return JsonNamesIn(std::filesystem::path(ZENTHO_SOURCE_DIR) / "sim" / "profiles");
}

std::vector<std::string> GoldenProfileNames() {
    return JsonNamesIn(std::filesystem::path(ZENTHO_SOURCE_DIR) / "tests" / "golden");
}

std::string TestNameOf(const std::string& profile) {
    std::string name = profile;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

}  // namespace Zentho::Test
