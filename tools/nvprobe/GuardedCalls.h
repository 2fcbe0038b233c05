#pragma once
// nvprobe's own driver calls after the probe, each under the fault guard: a call succeeds
// when it returns 0 (CUDA_SUCCESS, NVML_SUCCESS, NV_ENC_SUCCESS alike); once one has faulted
// the driver's state is unknown, and nothing more is asked of it.

#include <functional>

#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

namespace Zentho::Nvprobe {

class GuardedCalls {
public:
    // `call` returns the driver's result as an int: a driver may answer a value its
    // enumeration does not hold.
    bool Ask(const std::function<int()>& call) {
        if (m_faulted)
            return false;
        int result = -1;
        if (!Proc::RunGuarded([&] { result = call(); })) {
            m_faulted = true;
            return false;
        }
        m_lastResult = result;
        return result == 0;
    }
    bool Faulted() const { return m_faulted; }
    // What the last call that returned returned: the result a refusal is told by.
    int LastResult() const { return m_lastResult; }

private:
    bool m_faulted = false;
    int m_lastResult = 0;
};

}  // namespace Zentho::Nvprobe
