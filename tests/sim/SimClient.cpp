// A driver client for the simulator's own tests: runs one scenario through nv-codec-headers'
// real loaders (and NVML through dlopen, as the manager's NVML layer does) and prints what the
// driver answered as one JSON object. The tests run it under gpusim, one process per case.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Silent, as the manager's loaders are.
#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#include <ffnvcodec/dynlink_loader.h>

using nlohmann::json;

namespace {

CudaFunctions* LoadCuda(json& out) {
    CudaFunctions* cuda = nullptr;
    out["cuda_load"] = cuda_load_functions(&cuda, nullptr);
    return cuda;
}

CUcontext MakeContext(CudaFunctions* cuda, json& out, int ordinal = 0) {
    CUdevice device = 0;
    CUcontext context = nullptr;
    out["cuInit"] = static_cast<int>(cuda->cuInit(0));
    out["cuDeviceGet"] = static_cast<int>(cuda->cuDeviceGet(&device, ordinal));
    out["cuCtxCreate"] = static_cast<int>(cuda->cuCtxCreate(&context, 0, device));
    return context;
}

uint32_t StructVersion(unsigned major, unsigned minor, unsigned structure) {
    return major | (minor << 24) | (structure << 16) | (0x7u << 28);
}

struct Session {
    NV_ENCODE_API_FUNCTION_LIST list = {};
    void* encoder = nullptr;
    int instance = -1;
    int open = -1;
};

// Opens a session asking for API major.minor, as a client built against that SDK would.
void OpenSession(NvencFunctions* nvenc, void* device, unsigned major, unsigned minor,
                 Session& session) {
    session.list.version = StructVersion(major, minor, 2);
    session.instance = nvenc->NvEncodeAPICreateInstance(&session.list);
    if (session.instance != NV_ENC_SUCCESS)
        return;
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = {};
    params.version = StructVersion(major, minor, 1);
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = device;
    params.apiVersion = major | (minor << 24);
    session.open = session.list.nvEncOpenEncodeSessionEx(&params, &session.encoder);
}

json Load() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CuvidFunctions* cuvid = nullptr;
    out["cuvid_load"] = cuvid_load_functions(&cuvid, nullptr);
    out["cuvid_has_caps"] = cuvid && cuvid->cuvidGetDecoderCaps != nullptr;
    NvencFunctions* nvenc = nullptr;
    out["nvenc_load"] = nvenc_load_functions(&nvenc, nullptr);
    nvenc_free_functions(&nvenc);
    cuvid_free_functions(&cuvid);
    cuda_free_functions(&cuda);
    return out;
}

// A CUuuid as NVML writes the same GPU's UUID.
std::string UuidText(const unsigned char (&bytes)[16]) {
    std::string out = "GPU-";
    char hex[3];
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

json Devices() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    if (!cuda)
        return out;
    // Not among the loader's functions: looked up in the library the loader opened.
    void* self = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    using GetUuid = CUresult (*)(unsigned char*, CUdevice);
    const auto getUuid = self ? reinterpret_cast<GetUuid>(dlsym(self, "cuDeviceGetUuid")) : nullptr;
    out["cuInit"] = static_cast<int>(cuda->cuInit(0));
    int count = 0;
    out["cuDeviceGetCount"] = static_cast<int>(cuda->cuDeviceGetCount(&count));
    out["count"] = count;
    out["devices"] = json::array();
    for (int i = 0; i < count; ++i) {
        CUdevice device = 0;
        cuda->cuDeviceGet(&device, i);
        char name[256] = {};
        cuda->cuDeviceGetName(name, sizeof name, device);
        int major = -1, minor = -1, attrMajor = -1, attrMinor = -1;
        cuda->cuDeviceComputeCapability(&major, &minor, device);
        cuda->cuDeviceGetAttribute(&attrMajor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR,
                                   device);
        cuda->cuDeviceGetAttribute(&attrMinor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR,
                                   device);
        char bus[32] = {};
        if (cuda->cuDeviceGetPCIBusId)
            cuda->cuDeviceGetPCIBusId(bus, sizeof bus, device);
        unsigned char uuid[16] = {};
        const bool uuidOk = getUuid && getUuid(uuid, device) == CUDA_SUCCESS;
        out["devices"].push_back(
            {{"name", name},
             {"cc", std::to_string(major) + "." + std::to_string(minor)},
             {"cc_attributes", std::to_string(attrMajor) + "." + std::to_string(attrMinor)},
             {"bus_id", bus},
             {"uuid", uuidOk ? UuidText(uuid) : std::string()}});
    }
    if (self)
        dlclose(self);
    CUdevice beyond = 0;
    out["cuDeviceGet_beyond"] = static_cast<int>(cuda->cuDeviceGet(&beyond, count));
    cuda_free_functions(&cuda);
    return out;
}

json BeforeInit() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    int count = 0, version = 0;
    CUdevice device = 0;
    CUcontext context = nullptr;
    out["cuDeviceGetCount"] = static_cast<int>(cuda->cuDeviceGetCount(&count));
    out["cuDeviceGet"] = static_cast<int>(cuda->cuDeviceGet(&device, 0));
    out["cuCtxCreate"] = static_cast<int>(cuda->cuCtxCreate(&context, 0, 0));
    out["cuCtxGetCurrent"] = static_cast<int>(cuda->cuCtxGetCurrent(&context));
    out["cuDriverGetVersion"] = static_cast<int>(cuda->cuDriverGetVersion(&version));
    out["version"] = version;
    const char* name = nullptr;
    out["cuGetErrorName"] = static_cast<int>(cuda->cuGetErrorName(CUDA_ERROR_UNKNOWN, &name));
    out["error_name"] = name ? name : "";
    cuda_free_functions(&cuda);
    return out;
}

std::uintptr_t Id(CUcontext context) {
    return reinterpret_cast<std::uintptr_t>(context);
}

std::uintptr_t CurrentId(CudaFunctions* cuda) {
    CUcontext current = nullptr;
    cuda->cuCtxGetCurrent(&current);
    return Id(current);
}

json Contexts() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext a = MakeContext(cuda, out);
    CUcontext b = nullptr;
    cuda->cuCtxCreate(&b, 0, 0);
    out["current_after_create"] = CurrentId(cuda) == Id(b);
    CUcontext popped = nullptr;
    out["pop"] = static_cast<int>(cuda->cuCtxPopCurrent(&popped));
    out["popped_is_b"] = Id(popped) == Id(b);
    out["current_after_pop_is_a"] = CurrentId(cuda) == Id(a);
    std::thread other([&] {
        out["other_thread_starts_empty"] = CurrentId(cuda) == 0;
        CUcontext none = nullptr;
        out["other_thread_pop_empty"] = static_cast<int>(cuda->cuCtxPopCurrent(&none));
        out["other_thread_push_b"] = static_cast<int>(cuda->cuCtxPushCurrent(b));
        out["other_thread_current_is_b"] = CurrentId(cuda) == Id(b);
        cuda->cuCtxPopCurrent(&none);
    });
    other.join();
    out["main_thread_unchanged"] = CurrentId(cuda) == Id(a);
    out["destroy_a"] = static_cast<int>(cuda->cuCtxDestroy(a));
    out["current_after_destroy"] = CurrentId(cuda);
    out["destroy_a_again"] = static_cast<int>(cuda->cuCtxDestroy(a));
    out["push_destroyed"] = static_cast<int>(cuda->cuCtxPushCurrent(a));
    out["destroy_b"] = static_cast<int>(cuda->cuCtxDestroy(b));
    cuda_free_functions(&cuda);
    return out;
}

// argv: MAJOR.MINOR... ; each asked for both the instance and the session.
json NvencVersions(int argc, char** argv) {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext context = MakeContext(cuda, out);
    NvencFunctions* nvenc = nullptr;
    out["nvenc_load"] = nvenc_load_functions(&nvenc, nullptr);
    uint32_t max = 0;
    out["max_call"] = nvenc->NvEncodeAPIGetMaxSupportedVersion(&max);
    out["max"] = std::to_string(max >> 4) + "." + std::to_string(max & 0xf);
    for (int i = 0; i < argc; ++i) {
        unsigned major = 0, minor = 0;
        std::sscanf(argv[i], "%u.%u", &major, &minor);
        Session session;
        OpenSession(nvenc, context, major, minor, session);
        out[argv[i]] = {{"instance", session.instance}, {"session", session.open}};
        if (session.encoder)
            session.list.nvEncDestroyEncoder(session.encoder);
    }
    // A structure version word without its 0x7 marker is no version at all.
    NV_ENCODE_API_FUNCTION_LIST list = {};
    list.version = NVENCAPI_VERSION | (2u << 16);
    out["unmarked_instance"] = nvenc->NvEncodeAPICreateInstance(&list);
    cuda->cuCtxDestroy(context);
    nvenc_free_functions(&nvenc);
    cuda_free_functions(&cuda);
    return out;
}

json SessionContext() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext context = MakeContext(cuda, out);
    CUcontext dead = nullptr;
    cuda->cuCtxCreate(&dead, 0, 0);
    cuda->cuCtxDestroy(dead);
    NvencFunctions* nvenc = nullptr;
    nvenc_load_functions(&nvenc, nullptr);
    struct Case {
        const char* name;
        void* device;
    } cases[] = {{"null", nullptr},
                 {"destroyed", dead},
                 {"never_made", reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xdead))},
                 {"live", context}};
    for (const auto& c : cases) {
        Session session;
        OpenSession(nvenc, c.device, 12, 1, session);
        out[c.name] = session.open;
        if (session.encoder)
            session.list.nvEncDestroyEncoder(session.encoder);
    }
    // A session outliving its context answers no more queries.
    Session orphan;
    OpenSession(nvenc, context, 12, 1, orphan);
    cuda->cuCtxDestroy(context);
    uint32_t count = 0;
    out["orphan_query"] = orphan.list.nvEncGetEncodeGUIDCount(orphan.encoder, &count);
    out["orphan_destroy"] = orphan.list.nvEncDestroyEncoder(orphan.encoder);
    nvenc_free_functions(&nvenc);
    cuda_free_functions(&cuda);
    return out;
}

const struct {
    const char* name;
    GUID guid;
} kCodecs[] = {{"h264", NV_ENC_CODEC_H264_GUID},
               {"hevc", NV_ENC_CODEC_HEVC_GUID},
               {"av1", NV_ENC_CODEC_AV1_GUID}};

json Encode() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext context = MakeContext(cuda, out);
    NvencFunctions* nvenc = nullptr;
    nvenc_load_functions(&nvenc, nullptr);
    Session session;
    OpenSession(nvenc, context, 12, 1, session);
    out["session"] = session.open;
    if (session.encoder) {
        uint32_t count = 0;
        out["guid_count_call"] = session.list.nvEncGetEncodeGUIDCount(session.encoder, &count);
        std::vector<GUID> guids(count + 1);
        uint32_t written = 0;
        out["guids_call"] =
            session.list.nvEncGetEncodeGUIDs(session.encoder, guids.data(), count, &written);
        out["guids"] = json::array();
        for (uint32_t i = 0; i < written && i < count; ++i) {
            for (const auto& codec : kCodecs) {
                if (std::memcmp(&codec.guid, &guids[i], sizeof(GUID)) == 0) {
                    out["guids"].push_back(codec.name);
                }
            }
        }
        out["guids_written"] = written;
        for (const auto& codec : kCodecs) {
            json entry;
            for (auto cap : {NV_ENC_CAPS_WIDTH_MAX, NV_ENC_CAPS_HEIGHT_MAX,
                             NV_ENC_CAPS_SUPPORT_10BIT_ENCODE}) {
                NV_ENC_CAPS_PARAM param = {};
                param.version = NV_ENC_CAPS_PARAM_VER;
                param.capsToQuery = cap;
                int value = -1;
                const int rc =
                    session.list.nvEncGetEncodeCaps(session.encoder, codec.guid, &param, &value);
                entry[std::to_string(static_cast<int>(cap))] = {{"rc", rc}, {"value", value}};
            }
            uint32_t profiles = 0;
            entry["profile_count"] =
                session.list.nvEncGetEncodeProfileGUIDCount(session.encoder, codec.guid, &profiles);
            uint32_t formats = 0;
            entry["format_count"] =
                session.list.nvEncGetInputFormatCount(session.encoder, codec.guid, &formats);
            out[codec.name] = entry;
        }
        session.list.nvEncDestroyEncoder(session.encoder);
    }
    cuda->cuCtxDestroy(context);
    nvenc_free_functions(&nvenc);
    cuda_free_functions(&cuda);
    return out;
}

// argv: ORDINAL then CODEC CHROMA DEPTH triples (cudaVideoCodec, cudaVideoChromaFormat, bits).
json Decode(int argc, char** argv) {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CuvidFunctions* cuvid = nullptr;
    cuvid_load_functions(&cuvid, nullptr);
    const int ordinal = argc > 0 ? std::atoi(argv[0]) : 0;
    CUVIDDECODECAPS caps = {};
    out["without_context"] = static_cast<int>(cuvid->cuvidGetDecoderCaps(&caps));
    CUcontext context = MakeContext(cuda, out, ordinal);
    out["queries"] = json::array();
    for (int i = 1; i + 2 < argc; i += 3) {
        CUVIDDECODECAPS q = {};
        q.eCodecType = static_cast<cudaVideoCodec>(std::atoi(argv[i]));
        q.eChromaFormat = static_cast<cudaVideoChromaFormat>(std::atoi(argv[i + 1]));
        q.nBitDepthMinus8 = static_cast<unsigned>(std::atoi(argv[i + 2]) - 8);
        const int rc = cuvid->cuvidGetDecoderCaps(&q);
        out["queries"].push_back({{"rc", rc},
                                  {"supported", q.bIsSupported},
                                  {"min_width", q.nMinWidth},
                                  {"min_height", q.nMinHeight},
                                  {"max_width", q.nMaxWidth},
                                  {"max_height", q.nMaxHeight},
                                  {"output_mask", q.nOutputFormatMask}});
    }
    cuda->cuCtxDestroy(context);
    cuvid_free_functions(&cuvid);
    cuda_free_functions(&cuda);
    return out;
}

// Leaves a context and a session alive at exit: the journal's closing line must count them.
json Leak() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext context = MakeContext(cuda, out);
    NvencFunctions* nvenc = nullptr;
    nvenc_load_functions(&nvenc, nullptr);
    Session session;
    OpenSession(nvenc, context, 12, 1, session);
    out["session"] = session.open;
    return out;
}

// Loads, initialises, unloads, sets CUDA_VISIBLE_DEVICES and loads again: the driver must read
// the new value: the visible-device fallback of a client depends on it.
json Reload(int argc, char** argv) {
    json out;
    out["attempts"] = json::array();
    CudaFunctions* cuda = nullptr;
    for (int i = 0; i <= argc; ++i) {
        if (i > 0)
            setenv("CUDA_VISIBLE_DEVICES", argv[i - 1], 1);
        json attempt;
        attempt["load"] = cuda_load_functions(&cuda, nullptr);
        if (!cuda) {
            out["attempts"].push_back(attempt);
            continue;
        }
        attempt["cuInit"] = static_cast<int>(cuda->cuInit(0));
        int count = 0;
        cuda->cuDeviceGetCount(&count);
        attempt["count"] = count;
        out["attempts"].push_back(attempt);
    }
    cuda_free_functions(&cuda);
    return out;
}

json Unmodelled() {
    json out;
    CudaFunctions* cuda = LoadCuda(out);
    CUcontext context = MakeContext(cuda, out);
    CUdeviceptr pointer = 0;
    out["cuMemAlloc"] = static_cast<int>(cuda->cuMemAlloc(&pointer, 1024));
    CUDA_MEMCPY2D copy = {};
    out["cuMemcpy2D"] = static_cast<int>(cuda->cuMemcpy2D(&copy));
    cuda->cuCtxDestroy(context);
    cuda_free_functions(&cuda);
    return out;
}

using NvmlInit = int (*)();
using NvmlCount = int (*)(unsigned*);
using NvmlHandle = int (*)(unsigned, void**);
using NvmlName = int (*)(void*, char*, unsigned);
using NvmlVersion = int (*)(char*, unsigned);
using NvmlErrorString = const char* (*)(int);
using NvmlEncoderStats = int (*)(void*, unsigned*, unsigned*, unsigned*);

json Nvml() {
    json out;
    void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW);
    out["loaded"] = lib != nullptr;
    if (!lib)
        return out;
    auto init = reinterpret_cast<NvmlInit>(dlsym(lib, "nvmlInit_v2"));
    auto shutdown = reinterpret_cast<NvmlInit>(dlsym(lib, "nvmlShutdown"));
    auto count = reinterpret_cast<NvmlCount>(dlsym(lib, "nvmlDeviceGetCount_v2"));
    auto handle = reinterpret_cast<NvmlHandle>(dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
    auto name = reinterpret_cast<NvmlName>(dlsym(lib, "nvmlDeviceGetName"));
    auto version = reinterpret_cast<NvmlVersion>(dlsym(lib, "nvmlSystemGetDriverVersion"));
    auto text = reinterpret_cast<NvmlErrorString>(dlsym(lib, "nvmlErrorString"));
    auto uuid = reinterpret_cast<NvmlName>(dlsym(lib, "nvmlDeviceGetUUID"));
    auto stats = reinterpret_cast<NvmlEncoderStats>(dlsym(lib, "nvmlDeviceGetEncoderStats"));
    unsigned n = 0;
    out["count_before_init"] = count(&n);
    out["init"] = init();
    out["init_text"] = text(out["init"].get<int>());
    out["count_call"] = count(&n);
    out["count"] = n;
    out["names"] = json::array();
    out["uuids"] = json::array();
    out["encoder_stats"] = json::array();
    out["terminated"] = json::array();
    for (unsigned i = 0; i < n && i < 64; ++i) {
        void* device = nullptr;
        if (handle(i, &device) != 0) {
            out["names"].push_back(nullptr);
            out["uuids"].push_back(nullptr);
            out["encoder_stats"].push_back(nullptr);
            continue;
        }
        char buffer[96];
        std::memset(buffer, 0x55, sizeof buffer);
        const int rc = name(device, buffer, 64);
        const bool terminated = std::memchr(buffer, '\0', 64) != nullptr;
        out["terminated"].push_back(terminated);
        out["names"].push_back(rc == 0 && terminated ? std::string(buffer) : std::string());
        out["name_past_buffer_untouched"] = static_cast<unsigned char>(buffer[64]) == 0x55;
        char id[96] = {};
        out["uuids"].push_back(uuid(device, id, sizeof id) == 0 ? std::string(id) : std::string());
        unsigned sessions = 0, fps = 1, latency = 1;
        const int statsResult = stats(device, &sessions, &fps, &latency);
        out["encoder_stats"].push_back(
            {{"result", statsResult}, {"sessions", sessions}, {"fps", fps}, {"latency", latency}});
    }
    char driver[80] = {};
    out["driver_call"] = version(driver, sizeof driver);
    out["driver"] = std::memchr(driver, '\0', sizeof driver) ? driver : "";
    char small[4] = {};
    out["driver_small_buffer"] = version(small, sizeof small);
    out["shutdown"] = shutdown();
    out["shutdown_again"] = shutdown();
    dlclose(lib);
    return out;
}

// Many threads making contexts and sessions at once: the sanitizer builds watch this one.
json Threads(int argc, char** argv) {
    json out;
    const int threads = argc > 0 ? std::atoi(argv[0]) : 8;
    CudaFunctions* cuda = LoadCuda(out);
    out["cuInit"] = static_cast<int>(cuda->cuInit(0));
    NvencFunctions* nvenc = nullptr;
    nvenc_load_functions(&nvenc, nullptr);
    std::vector<std::thread> pool;
    std::vector<int> failures(static_cast<size_t>(threads), 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                CUcontext context = nullptr;
                if (cuda->cuCtxCreate(&context, 0, 0) != CUDA_SUCCESS) {
                    ++failures[static_cast<size_t>(t)];
                    continue;
                }
                Session session;
                OpenSession(nvenc, context, 12, 1, session);
                // The per-GPU session limit may refuse some: that is the driver's answer.
                if (session.encoder)
                    session.list.nvEncDestroyEncoder(session.encoder);
                CUcontext popped = nullptr;
                if (cuda->cuCtxPopCurrent(&popped) != CUDA_SUCCESS || popped != context) {
                    ++failures[static_cast<size_t>(t)];
                }
                cuda->cuCtxDestroy(context);
            }
        });
    }
    for (auto& thread : pool) thread.join();
    int total = 0;
    for (int f : failures) total += f;
    out["failures"] = total;
    nvenc_free_functions(&nvenc);
    cuda_free_functions(&cuda);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: gpusim_client SCENARIO [ARGS...]\n";
        return 2;
    }
    const std::string scenario = argv[1];
    const int rest = argc - 2;
    char** args = argv + 2;
    using Scenario = std::function<json(int, char**)>;
    const std::map<std::string, Scenario> scenarios = {
        {"load", [](int, char**) { return Load(); }},
        {"devices", [](int, char**) { return Devices(); }},
        {"before-init", [](int, char**) { return BeforeInit(); }},
        {"contexts", [](int, char**) { return Contexts(); }},
        {"nvenc-versions", NvencVersions},
        {"session-context", [](int, char**) { return SessionContext(); }},
        {"encode", [](int, char**) { return Encode(); }},
        {"decode", Decode},
        {"leak", [](int, char**) { return Leak(); }},
        {"reload", Reload},
        {"unmodelled", [](int, char**) { return Unmodelled(); }},
        {"nvml", [](int, char**) { return Nvml(); }},
        {"threads", Threads},
    };
    const auto found = scenarios.find(scenario);
    if (found == scenarios.end()) {
        std::cerr << "gpusim_client: unknown scenario " << scenario << "\n";
        return 2;
    }
    const json out = found->second(rest, args);
    std::cout << out.dump() << std::endl;
    return 0;
}
