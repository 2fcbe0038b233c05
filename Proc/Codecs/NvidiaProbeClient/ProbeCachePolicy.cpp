// The cache's rules of what it keeps, as tables and small decisions.

#include "Proc/Codecs/NvidiaProbeClient/ProbeCachePolicy.h"

#include <algorithm>
#include <csignal>
#include <cstdint>

namespace Zentho::Proc::ProbeCache::Policy {
namespace {

// A reason code and the detail that names the driver's result, with the results that tell of
// the moment. NVENC's session limit on consumer GPUs is NV_ENC_ERR_OUT_OF_MEMORY (10); a
// context is refused with CUDA_ERROR_OUT_OF_MEMORY (2) when the GPU's memory is taken and
// with CUDA_ERROR_DEVICE_UNAVAILABLE (46) while another process holds a GPU in an exclusive
// compute mode or it is busy.
struct MomentaryResult {
    const char* code;
    const char* nameDetail;
    const char* numberDetail;
    std::vector<std::pair<const char*, const char*>> results;  // name, number
};

const std::vector<MomentaryResult>& MomentaryResults() {
    static const std::vector<MomentaryResult> table = {
        {"nvenc_session_failed",
         "nvenc_status",
         "nvenc_status_code",
         {{"NV_ENC_ERR_OUT_OF_MEMORY", "10"}}},
        {"no_cuda_context",
         "cuda_result",
         "cuda_result_code",
         {{"CUDA_ERROR_OUT_OF_MEMORY", "2"}, {"CUDA_ERROR_DEVICE_UNAVAILABLE", "46"}}},
    };
    return table;
}

constexpr std::chrono::minutes kFirstDelay{10};
constexpr std::chrono::minutes kLongestDelay{24 * 60};

int64_t Milliseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

bool IsMomentary(const Reason& reason) {
    for (const MomentaryResult& row : MomentaryResults()) {
        if (reason.code != row.code)
            continue;
        const auto name = reason.details.find(row.nameDetail);
        const auto number = reason.details.find(row.numberDetail);
        for (const auto& [resultName, resultNumber] : row.results) {
            if ((name != reason.details.end() && name->second == resultName) ||
                (number != reason.details.end() && number->second == resultNumber))
                return true;
        }
    }
    return false;
}

bool AnyMomentary(const std::vector<Reason>& reasons) {
    return std::any_of(reasons.begin(), reasons.end(), IsMomentary);
}

std::vector<Reason> AnswersReasons(const ProbeAnswers& answers) {
    std::vector<Reason> reasons;
    for (const auto& [capability, reason] : answers.reasons)
        reasons.push_back({reason.code, reason.details});
    return reasons;
}

bool KilledByAnother(const std::string& status, std::optional<int> signal) {
#if defined(SIGKILL)
    return status == "Crashed" && signal && *signal == SIGKILL;
#else
    (void)status;
    (void)signal;
    return false;
#endif
}

std::chrono::minutes RetryDelay(int inARow) {
    std::chrono::minutes delay = kFirstDelay;
    for (int n = 2; n < inARow && delay < kLongestDelay; ++n) delay *= 2;
    return std::min(delay, kLongestDelay);
}

bool Returnable(const Entry& entry, Clock::time_point now) {
    if (entry.status == "Answered")
        return true;
    return entry.failuresInARow && entry.retryAtMs && *entry.failuresInARow >= 2 &&
           Milliseconds(now) < *entry.retryAtMs;
}

Entry CountedFailure(Entry failure, const std::optional<Entry>& previous, Clock::time_point now) {
    int64_t inARow = 1;
    if (previous && previous->status == failure.status && previous->failuresInARow)
        inARow = std::min<int64_t>(*previous->failuresInARow, 1000) + 1;
    failure.failuresInARow = inARow;
    const auto delay = inARow >= 2 ? RetryDelay(static_cast<int>(inARow)) : std::chrono::minutes(0);
    failure.retryAtMs = Milliseconds(now + delay);
    return failure;
}

}  // namespace Zentho::Proc::ProbeCache::Policy
