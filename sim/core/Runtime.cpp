// The fake libraries' shared state, journal and fault injection.

#include "core/Runtime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/RuntimePlatform.h"
#include "core/Variables.h"
#include "core/VisibleDevices.h"

namespace GpuSim {
namespace {

// Never destroyed: the fakes may still be called while the process runs its exit handlers,
// and the closing journal line needs the registries after every static destructor.
struct State {
    std::mutex mutex;
    std::uint64_t nextHandle = 1;
    std::map<std::uint64_t, ContextInfo> contexts;
    std::map<int, std::pair<std::uint64_t, unsigned>> primaries;  // gpu -> (context, refs)
    std::map<std::uint64_t, SessionInfo> sessions;
    std::map<std::uint64_t, std::uint64_t> decoders;
    std::map<size_t, int> faultHits;  // fault index -> matching calls seen
    std::set<Entry> succeeded;        // entry points that have answered with success
    std::mutex initMutex;
    CudaInitState cudaInit;
    std::map<std::string, int> loads;  // library -> loads in this process
};

State& GetState() {
    static State* state = new State;
    return *state;
}

// Leaked on purpose, like State: the closing line is written after static destructors ran.
const std::string& JournalPath() {
    static const std::string* path = [] {
        return new std::string(Platform::Environment(Variables::kJournal).value_or(""));
    }();
    return *path;
}

void WriteRaw(const std::string& line) {
    const std::string& path = JournalPath();
    // One write per line keeps lines whole when threads and processes share the file.
    if (!path.empty())
        Platform::AppendToFile(path, line);
}

void WriteLine(const std::string& line) {
    static std::once_flag header;
    std::call_once(header, [] {
        const auto profile = Platform::Environment(Variables::kProfile);
        WriteRaw("# gpusim journal pid=" + std::to_string(Platform::ProcessId()) +
                 " profile=" + JournalValue(profile.value_or("<unset>")) + "\n");
    });
    WriteRaw(line + "\n");
}

std::uint64_t NextHandle(State& s) {
    return s.nextHandle++;
}

}  // namespace

void JournalAliveAtExit() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    WriteLine(std::to_string(ThreadId()) + " atexit pid=" + std::to_string(Platform::ProcessId()) +
              " contexts=" + std::to_string(s.contexts.size()) +
              " sessions=" + std::to_string(s.sessions.size()) +
              " decoders=" + std::to_string(s.decoders.size()) + " -> ok");
}

long ThreadId() {
    return Platform::ThreadId();
}

std::optional<std::string> EnvironmentValue(const char* name) {
    return Platform::Environment(name);
}

volatile int* FaultPage() {
    return Platform::NoAccessPage();
}

std::string JournalValue(const std::string& value) {
    bool bare = !value.empty();
    for (char c : value) {
        if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x21 ||
            static_cast<unsigned char>(c) > 0x7e) {
            bare = false;
        }
    }
    if (bare)
        return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += '?';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const Profile* CurrentProfile() {
    static const Profile* profile = [] {
        const auto path = Platform::Environment(Variables::kProfile);
        if (!path || path->empty()) {
            Event("profile-error",
                  "message=" + JournalValue(std::string(Variables::kProfile) + " is not set"));
            return static_cast<const Profile*>(nullptr);
        }
        // Bundled base profiles are found where the launcher says, else beside the profile.
        const std::string bundled = Platform::Environment(Variables::kProfileDir).value_or("");
        try {
            return static_cast<const Profile*>(new Profile(LoadProfile(*path, bundled)));
        } catch (const std::exception& e) {
            Event("profile-error", "message=" + JournalValue(e.what()));
            return static_cast<const Profile*>(nullptr);
        }
    }();
    return profile;
}

Call::Call(Entry entry)
    : m_entry(entry), m_api(Describe(entry).api), m_name(Describe(entry).name) {}

Call::Call(Api api, const char* name) : m_api(api), m_name(name) {}

void Call::Wait() const {
    const Profile* profile = m_entry ? CurrentProfile() : nullptr;
    if (!profile)
        return;
    bool repeated = false;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        repeated = s.succeeded.count(*m_entry) > 0;
    }
    auto latency = profile->latencyMs.find(*m_entry);
    double ms = latency == profile->latencyMs.end() ? 0 : latency->second;
    if (repeated) {
        auto repeat = profile->latencyRepeatMs.find(*m_entry);
        if (repeat != profile->latencyRepeatMs.end())
            ms = repeat->second;
    }
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

Call& Call::Arg(const char* key, const std::string& value) {
    m_text += ' ';
    m_text += key;
    m_text += '=';
    m_text += JournalValue(value);
    m_args.emplace_back(key, value);
    return *this;
}

Call& Call::Hex(const char* key, unsigned long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", value);
    return Arg(key, std::string(buffer));
}

const Fault* Call::Select() {
    m_injected = true;
    const Profile* profile = m_entry ? CurrentProfile() : nullptr;
    if (!profile)
        return nullptr;
    Wait();
    const Fault* chosen = nullptr;
    {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t i = 0; i < profile->faults.size() && !chosen; ++i) {
            const Fault& fault = profile->faults[i];
            if (fault.call != *m_entry)
                continue;
            bool matches = true;
            for (const auto& [key, value] : fault.match) {
                bool found = false;
                for (const auto& arg : m_args)
                    found = found || (arg.first == key && arg.second == value);
                matches = matches && found;
            }
            if (!matches)
                continue;
            const int hit = ++s.faultHits[i];
            if (fault.nth == 0 || fault.nth == hit)
                chosen = &fault;
        }
    }
    if (chosen && chosen->kind == FaultKind::Hang) {
        // A driver stuck inside the call: it never returns, as a wedged GPU's driver does not.
        WriteLine(std::to_string(ThreadId()) + " " + m_name + m_text + " -> hang");
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (chosen && chosen->kind == FaultKind::Segfault) {
        WriteLine(std::to_string(ThreadId()) + " " + m_name + m_text + " -> SIGSEGV");
        // A host that survives the fault (a guard that jumps out of the call) never runs this
        // call's destructors: give back what it holds, as the driver's own frames hold nothing.
        std::vector<std::pair<std::string, std::string>>().swap(m_args);
        std::string().swap(m_text);
    }
    return chosen;
}

std::optional<int> Call::Refuse(int (*ready)()) {
    if (m_fault && m_fault->kind == FaultKind::Error)
        return Return(m_fault->result);
    if (ready) {
        if (const int refusal = ready())
            return Return(refusal);
    }
    return std::nullopt;
}

int Call::Return(int code) {
    // Latency applies to every answer, also when the call fails early.
    if (!m_injected)
        Wait();
    if (m_entry && code == 0) {
        State& s = GetState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.succeeded.insert(*m_entry);
    }
    WriteLine(std::to_string(ThreadId()) + " " + m_name + m_text + " -> " +
              ResultName(m_api, code));
    return code;
}

void Event(const char* name, const std::string& args) {
    WriteLine(std::to_string(ThreadId()) + " " + name + (args.empty() ? "" : " " + args) +
              " -> ok");
}

void CountLoad(const char* key, const char* file) {
    const Profile* profile = CurrentProfile();
    if (!profile)
        return;
    const auto failing = profile->loadFailsFrom.find(key);
    if (failing == profile->loadFailsFrom.end())
        return;
    State& s = GetState();
    int loads = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        loads = ++s.loads[key];
    }
    if (loads != failing->second - 1)
        return;
    const std::string path = Platform::FakeLibraryPath(file);
    const bool removed = !path.empty() && Platform::RemoveLoadedLibrary(path);
    Event("vanish", "library=" + std::string(file) + " path=" + JournalValue(path) +
                        " removed=" + (removed ? "yes" : "no"));
}

void ResetCudaInit() {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.initMutex);
    s.cudaInit = CudaInitState();
}

CudaInitState CudaInit(bool doInit) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.initMutex);
    if (doInit && !s.cudaInit.attempted) {
        s.cudaInit.attempted = true;
        const Profile* profile = CurrentProfile();
        if (!profile) {
            s.cudaInit.result = Cuda::kNoDevice;  // a driver without a GPU
            return s.cudaInit;
        }
        const auto env = Platform::Environment("CUDA_VISIBLE_DEVICES");
        const std::vector<int> visible =
            VisibleDevices(env, static_cast<int>(profile->gpus.size()));
        int result = profile->cudaInit;
        if (profile->initOnlyWhenVisible) {
            bool allowed = false;
            for (const auto& value : profile->initWhenVisible) {
                allowed = allowed || (env && value == *env);
            }
            result = allowed ? Cuda::kSuccess
                             : (profile->cudaInit != Cuda::kSuccess ? profile->cudaInit
                                                                    : Cuda::kNoDevice);
        }
        if (result == Cuda::kSuccess && visible.empty())
            result = Cuda::kNoDevice;
        s.cudaInit.result = result;
        if (result == Cuda::kSuccess)
            s.cudaInit.visible = visible;
    }
    return s.cudaInit;
}

std::uint64_t NewContext(const ContextInfo& info) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint64_t id = NextHandle(s);
    s.contexts[id] = info;
    return id;
}

bool FindContext(std::uint64_t id, ContextInfo* info) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.contexts.find(id);
    if (it == s.contexts.end())
        return false;
    if (info)
        *info = it->second;
    return true;
}

bool DestroyContext(std::uint64_t id) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.contexts.erase(id) > 0;
}

std::vector<std::uint64_t>& ContextStack() {
    return Platform::ThreadContextStack();
}

bool CurrentContext(std::uint64_t* id, ContextInfo* info) {
    auto& stack = ContextStack();
    if (stack.empty())
        return false;
    if (id)
        *id = stack.back();
    return FindContext(stack.back(), info);
}

std::uint64_t RetainPrimary(int gpu, int ordinal) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& entry = s.primaries[gpu];
    if (entry.second == 0) {
        entry.first = NextHandle(s);
        ContextInfo info;
        info.gpu = gpu;
        info.ordinal = ordinal;
        info.primary = true;
        s.contexts[entry.first] = info;
    }
    ++entry.second;
    return entry.first;
}

bool ReleasePrimary(int gpu) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.primaries.find(gpu);
    if (it == s.primaries.end() || it->second.second == 0)
        return false;
    if (--it->second.second == 0) {
        s.contexts.erase(it->second.first);
        s.primaries.erase(it);
    }
    return true;
}

std::uint64_t PrimaryOf(int gpu, unsigned* refs) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.primaries.find(gpu);
    if (refs)
        *refs = it == s.primaries.end() ? 0 : it->second.second;
    return it == s.primaries.end() ? 0 : it->second.first;
}

std::uint64_t NewSession(const SessionInfo& info) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint64_t id = NextHandle(s);
    s.sessions[id] = info;
    return id;
}

bool FindSession(std::uint64_t id, SessionInfo* info) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end())
        return false;
    if (info)
        *info = it->second;
    return true;
}

bool DestroySession(std::uint64_t id) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sessions.erase(id) > 0;
}

int SessionsOnGpu(int gpu) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    int count = 0;
    for (const auto& entry : s.sessions) count += entry.second.gpu == gpu ? 1 : 0;
    return count;
}

std::uint64_t NewDecoder(std::uint64_t context) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uint64_t id = NextHandle(s);
    s.decoders[id] = context;
    return id;
}

bool DestroyDecoder(std::uint64_t id) {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.decoders.erase(id) > 0;
}

int Unmodelled(Api api, const char* name) {
    Call call(api, name);
    call.Arg("modelled", "no");
    return call.Return(NotSupported(api));
}

}  // namespace GpuSim

// For the C stubs of unmodelled entry points, which pass the API as a number.
static_assert(static_cast<int>(GpuSim::Api::Cuda) == 0, "the C stubs' GPUSIM_API_CUDA");
extern "C" GPUSIM_API int gpusim_unmodelled(int api, const char* name) {
    return GpuSim::Unmodelled(static_cast<GpuSim::Api>(api), name);
}
