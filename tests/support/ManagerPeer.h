#pragma once
// The tests' one way into the manager's record: the peer that NvidiaManager befriends,
// defined only here, for unit tests that set the record to values of their choosing.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Proc/Codecs/NvidiaManager/NvidiaManager.h"
#include "support/SysfsTree.h"

namespace Zentho::Proc {

struct NvidiaManagerTestPeer {
    using Copy = std::unique_ptr<NvidiaManager, void (*)(NvidiaManager*)>;

    // The process's manager, probed now if it was not yet, on a machine without any
    // display adapter: nothing reaches a driver.
    static const NvidiaManager& InstanceWithoutAdapters() {
        const Test::SysfsTree machine;
        const Test::ScopedEnv root("ZENTHO_FSROOT", machine.Root());
        return NvidiaManager::Instance();
    }

    // A copy of that manager that the test may change; the pointer destroys it.
    static Copy CopyOfInstance() {
        return Copy(new NvidiaManager(InstanceWithoutAdapters()),
                    [](NvidiaManager* m) { delete m; });
    }

    static void SetCuda(NvidiaManager& m, bool loaded, bool initialized, int apiVersion) {
        m.m_cudaLoaded = loaded;
        m.m_cudaInitialized = initialized;
        m.m_driverApiVersion = apiVersion;
    }
    static void SetEncoders(NvidiaManager& m, std::set<std::string> codecs,
                            std::map<std::string, bool> tenBit) {
        m.m_encoderCodecs = std::move(codecs);
        m.m_encoder10Bit = std::move(tenBit);
    }
    static void SetDecoders(NvidiaManager& m, std::map<std::string, std::vector<PixFmt>> codecs,
                            std::map<std::string, Conf::FrameRestriction> restrictions) {
        m.m_decoderCodecs = std::move(codecs);
        m.m_decoderCodecNames.clear();
        for (const auto& entry : m.m_decoderCodecs) m.m_decoderCodecNames.push_back(entry.first);
        m.m_decoderRestrictions = std::move(restrictions);
    }
    static const char* DeviceName(const NvidiaManager& m) { return m.m_deviceName; }
};

}  // namespace Zentho::Proc
