#pragma once
// A simulated machine as a profile file describes it, read and validated in one place for the
// launcher and the fake driver libraries alike.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/EntryPoints.h"
#include "core/ProfileFile.h"
#include "core/Vocabulary.h"

namespace GpuSim {

struct PciDevice {
    std::string address;  // "0000:01:00.0"
    std::string vendor;   // "0x10de", as sysfs writes it
    std::string device;   // "0x2206"
    std::string cls;      // "0x030000"
    // The kernel driver bound to the function, as sysfs's `driver` link names it
    // ("vfio-pci"); empty: none. Without driverGiven the launcher decides (nvidia for an
    // NVIDIA display function where the module is loaded).
    std::string driver;
    bool driverGiven = false;
};

enum class FaultKind { Segfault, Error, Count, Unterminated, Hang };

struct Fault {
    Entry call = Entry::cuInit;
    FaultKind kind = FaultKind::Error;
    long long value = 0;                       // Count: the count reported, in the call's type
    int result = 0;                            // Error: the code returned
    std::map<std::string, std::string> match;  // journal arguments the call must carry
    int nth = 0;                               // only the n-th matching call (from 1); 0 = all
};

struct NvencCodec {
    // A codec the profile gives by its GUID alone, which the vocabulary has no name for.
    static constexpr int kByGuid = -1;
    int codec = 0;            // a value of Names::EncodeCodec, or kByGuid
    GUID guid = {};           // the codec's GUID
    std::map<int, int> caps;  // NV_ENC_CAPS value -> answer; others answer 0
    std::vector<GUID> profiles;
    std::vector<NV_ENC_BUFFER_FORMAT> inputFormats;
};

struct NvencGpu {
    int openSession = 0;             // NVENCSTATUS of nvEncOpenEncodeSessionEx
    int maxSessions = 0;             // 0: unlimited
    int sessionsInUse = 0;           // other processes' sessions, counted against the limit
    std::vector<NvencCodec> codecs;  // in the driver's GUID order
};

struct NvdecEntry {
    int codec = 0;   // cudaVideoCodec
    int chroma = 1;  // cudaVideoChromaFormat
    std::vector<int> bitDepths;
    unsigned minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    unsigned outputMask = 0;  // bit per cudaVideoSurfaceFormat
    unsigned maxMbCount = 0;
};

struct Gpu {
    std::string name;
    std::string pciAddress;  // empty: none given
    std::string uuid;        // "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", as NVML writes it
    int ccMajor = 0, ccMinor = 0;
    long long memoryMib = 8192;
    int multiprocessors = 20;
    int nvdecEngines = 1;
    int contextCreate = 0;  // CUresult of cuCtxCreate_v2 on this GPU
    bool hasNvenc = false;
    NvencGpu nvenc;
    std::vector<NvdecEntry> nvdec;
    std::map<int, int> attributes;  // cuDeviceGetAttribute overrides
};

struct Profile {
    std::string path;  // absolute
    std::string description;
    int chassisType = 3;
    std::vector<PciDevice> pci;
    // "present", "missing", "system" (not faked: the one the library path gives),
    // "no-decoder-caps" (nvcuvid), "no-max-version" (nvenc)
    std::string libCuda = "present", libNvml = "present", libNvcuvid = "present",
                libNvenc = "present";
    // Library ("cuda", "nvml", "nvcuvid", "nvenc") -> the load of a process from which it
    // fails: the load before it removes the fake's file, as a driver update would.
    std::map<std::string, int> loadFailsFrom;
    int nvmlInit = 0;
    std::string nvmlDriverVersion = "535.104.05";
    int cudaDriverApiVersion = 12020;
    int cudaInit = 0;
    bool initOnlyWhenVisible = false;
    std::vector<std::string> initWhenVisible;
    unsigned nvencMaxMajor = 12, nvencMaxMinor = 1;
    int nvencCreateInstance = 0;
    std::vector<Gpu> gpus;
    std::vector<Fault> faults;
    // Milliseconds a call sleeps before it answers; the repeat latency replaces it once the
    // call has answered with success, as a driver answers a repeated cuInit at once.
    std::map<Entry, double> latencyMs;
    std::map<Entry, double> latencyRepeatMs;
};

// The most PCI devices and GPUs a profile may list: more than any machine has, few enough
// that every check and lookup stays quick. Above NVAPI's 64 GPUs, so that a machine can
// show what a layer with NVAPI's buffers makes of more.
constexpr std::size_t kMaxPciDevices = 1024;
constexpr std::size_t kMaxGpus = 256;

// The 16 bytes of a UUID text as NVML writes it ("GPU-" and 32 hex digits in 8-4-4-4-12
// groups), which CUDA hands out as a CUuuid; false for any other text.
GPUSIM_PROFILE_API bool UuidBytes(const std::string& text, unsigned char bytes[16]);

// Reads and validates a profile file, with its base profiles (ReadProfileJson); throws
// ProfileError naming the file and the field.
GPUSIM_PROFILE_API Profile LoadProfile(const std::string& path,
                                       const std::string& bundledDir = std::string());

}  // namespace GpuSim
