// CUDA_VISIBLE_DEVICES parsed as NVIDIA's driver parses a list of ordinals.

#include "core/VisibleDevices.h"

#include <algorithm>
#include <cstdlib>

namespace GpuSim {
namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The ordinal an entry names, or -1 when it names none below `count`.
long Ordinal(const std::string& entry, int count) {
    if (entry.empty())
        return -1;
    char* end = nullptr;
    const long ordinal = std::strtol(entry.c_str(), &end, 10);
    return *end == '\0' && ordinal >= 0 && ordinal < count ? ordinal : -1;
}

}  // namespace

std::vector<int> VisibleDevices(const std::optional<std::string>& value, int count) {
    std::vector<int> visible;
    if (!value) {
        for (int i = 0; i < count; ++i) visible.push_back(i);
        return visible;
    }
    size_t start = 0;
    while (!value->empty() && start <= value->size()) {
        const size_t comma = value->find(',', start);
        const long ordinal = Ordinal(
            Trimmed(value->substr(start, comma == std::string::npos ? comma : comma - start)),
            count);
        if (ordinal < 0 || std::find(visible.begin(), visible.end(), ordinal) != visible.end())
            break;
        visible.push_back(static_cast<int>(ordinal));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return visible;
}

}  // namespace GpuSim
