#pragma once
// What the fake driver libraries share within one process: the profile, the journal, the
// injected faults and latencies, and the objects that outlive one call (contexts, encoder
// sessions, decoders). It lives in one shared library that all fakes depend on, so a context
// made through libcuda.so.1 is known to libnvidia-encode.so.1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Profile.h"

#if defined(_WIN32) && defined(GPUSIM_CORE_BUILD)
#define GPUSIM_API __declspec(dllexport)
#elif defined(_WIN32)
#define GPUSIM_API __declspec(dllimport)
#else
#define GPUSIM_API __attribute__((visibility("default")))
#endif

namespace GpuSim {

// The profile named by GPUSIM_PROFILE, read once; null when the variable is unset or the
// profile is bad (the journal then holds one "profile-error" line).
GPUSIM_API const Profile* CurrentProfile();

// A variable of the environment a driver sees (on Windows the process block); none when
// unset.
GPUSIM_API std::optional<std::string> EnvironmentValue(const char* name);

// A page that faults on any access; null when none could be reserved.
GPUSIM_API volatile int* FaultPage();

// The injected segfault: a real memory fault. Defined here rather than in the core so that
// the faulting instruction lies inside the fake library whose call was asked to crash, as
// it would inside a real driver.
static inline void FaultHere() {
    volatile int* page = FaultPage();
    if (page)
        *page = 1;
    // Only when no page could be reserved.
    // (The address goes through a volatile so the compiler can't see it is null.)
    volatile std::uintptr_t nearNull = 8;
    *reinterpret_cast<volatile int*>(nearNull) = 1;
}

// Quotes a journal value when it is not a bare word.
GPUSIM_API std::string JournalValue(const std::string& value);

// One driver call: its arguments as it goes, one journal line when it returns.
class GPUSIM_API Call {
public:
    // A modelled entry point: faults and latencies of the profile apply to it.
    explicit Call(Entry entry);
    // A call the simulator does not model: journaled only.
    Call(Api api, const char* name);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Call& Arg(const char* key, const std::string& value);
    Call& Arg(const char* key, const char* value) { return Arg(key, std::string(value)); }
    Call& Arg(const char* key, long long value) { return Arg(key, std::to_string(value)); }
    Call& Arg(const char* key, int value) { return Arg(key, std::to_string(value)); }
    Call& Arg(const char* key, unsigned value) { return Arg(key, std::to_string(value)); }
    Call& Arg(const char* key, unsigned long long value) { return Arg(key, std::to_string(value)); }
    Call& Arg(const char* key, unsigned long value) { return Arg(key, std::to_string(value)); }
    Call& Arg(const char* key, long value) { return Arg(key, std::to_string(value)); }
    Call& Hex(const char* key, unsigned long long value);

    // Sleeps for the call's latency (its repeat latency once it has answered with success),
    // then looks for an injected fault of this call whose
    // `match` the arguments given so far satisfy. A segfault happens here, after the call was
    // journaled with the result SIGSEGV. Returns the fault to apply (error, count,
    // unterminated) or null.
    const Fault* Inject() {
        const Fault* fault = Select();
        if (fault && fault->kind == FaultKind::Segfault)
            FaultHere();
        return fault;
    }

    // The usual start of a modelled call, after its arguments: Inject(), then an injected
    // error fault ends the call with its result, and so does a driver that is not ready
    // (`ready` answers its refusal, 0 when ready). Returns the code the call must return
    // at once (already journaled), or none; Injected() then holds any other fault.
    std::optional<int> Enter(int (*ready)() = nullptr) {
        m_fault = Inject();
        return Refuse(ready);
    }
    const Fault* Injected() const { return m_fault; }

    // Journals the call with its result and returns the code.
    int Return(int code);

private:
    // Inject() but the segfault: journals a chosen segfault with the result SIGSEGV.
    const Fault* Select();
    // Enter()'s end: the code of an injected error or of a driver that is not ready.
    std::optional<int> Refuse(int (*ready)());
    void Wait() const;

    std::optional<Entry> m_entry;
    Api m_api;
    const char* m_name;
    std::string m_text;
    std::vector<std::pair<std::string, std::string>> m_args;
    bool m_injected = false;
    const Fault* m_fault = nullptr;
};

// Journals one of the simulator's own events ("load", "unload").
GPUSIM_API void Event(const char* name, const std::string& args);

// Counts a load of a fake library in this process (`key` as the profile names it, `file`
// its file name). The load before the one the profile's load_fails_from names takes the
// file away from the simulated machine (a "vanish" event), so that every later load fails.
GPUSIM_API void CountLoad(const char* key, const char* file);

// Kernel thread id of the caller.
GPUSIM_API long ThreadId();

// CUDA initialisation state of the loaded libcuda.so.1; reset each time that library is
// (re)loaded, since the real driver reads CUDA_VISIBLE_DEVICES when it initialises.
struct CudaInitState {
    bool attempted = false;
    int result = 0;
    std::vector<int> visible;  // profile GPU index of each visible ordinal
};
GPUSIM_API void ResetCudaInit();
// Runs cuInit's work once per load under a lock; later calls see the same answer.
GPUSIM_API CudaInitState CudaInit(bool doInit);

struct ContextInfo {
    int gpu = -1;      // profile GPU index
    int ordinal = -1;  // CUDA device ordinal it was made on
    bool primary = false;
};
GPUSIM_API std::uint64_t NewContext(const ContextInfo& info);
GPUSIM_API bool FindContext(std::uint64_t id, ContextInfo* info);
GPUSIM_API bool DestroyContext(std::uint64_t id);
// The calling thread's context stack, innermost last.
GPUSIM_API std::vector<std::uint64_t>& ContextStack();
// The calling thread's current context, when it is alive.
GPUSIM_API bool CurrentContext(std::uint64_t* id, ContextInfo* info);
// Primary contexts: one per GPU, reference counted.
GPUSIM_API std::uint64_t RetainPrimary(int gpu, int ordinal);
GPUSIM_API bool ReleasePrimary(int gpu);
GPUSIM_API std::uint64_t PrimaryOf(int gpu, unsigned* refs);

struct SessionInfo {
    std::uint64_t context = 0;
    int gpu = -1;
    unsigned apiMajor = 0, apiMinor = 0;
};
GPUSIM_API std::uint64_t NewSession(const SessionInfo& info);
GPUSIM_API bool FindSession(std::uint64_t id, SessionInfo* info);
GPUSIM_API bool DestroySession(std::uint64_t id);
GPUSIM_API int SessionsOnGpu(int gpu);

GPUSIM_API std::uint64_t NewDecoder(std::uint64_t context);
GPUSIM_API bool DestroyDecoder(std::uint64_t id);

// Journals a call the simulator does not model and gives the API's "not supported" code.
GPUSIM_API int Unmodelled(Api api, const char* name);

}  // namespace GpuSim
