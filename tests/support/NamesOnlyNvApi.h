#pragma once
// An NVAPI wrapper that knows nothing but a list of GPU names: what the catalogue
// decisions read.

#include <string>
#include <utility>
#include <vector>

#include "Proc/Codecs/NvidiaManager/NvApiWrapper.h"

namespace Zentho::Test {

class NamesOnlyNvApi : public Proc::INVAPIWrapper {
public:
    explicit NamesOnlyNvApi(std::vector<std::string> names) : m_names(std::move(names)) {}
    NvU32 GetDriverVersion() const override { return 0; }
    uint32_t GetSystemType() const override { return 0; }
    const std::vector<std::string>& GetGPUNames() const override { return m_names; }

private:
    std::vector<std::string> m_names;
};

}  // namespace Zentho::Test
