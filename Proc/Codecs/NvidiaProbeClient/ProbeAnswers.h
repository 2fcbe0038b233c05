#pragma once
// What nvprobe's --json document holds, as the probe client hands it to a host.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Conf/FrameRestriction.h"

namespace Zentho::Proc {

// One field per key of the document. To add a key of the document: a field here, one row in
// the table of keys in ProbeDocument.cpp (kRows: its name, whether it is required, how it is
// read and written), and its place in tools/nvprobe/nvprobe.schema.json, which
// ProbeDocumentTest holds to that table. A key inside one of the document's objects (a CUDA
// device's, a reason's) is a field of its struct here, a line of that object's case in the
// reader (Handler::State::OnValue, and RequiredKeys when it is required) and of its writer
// (the row's write function). nvprobe fills the fields and writes the document through the
// table; the client and the cache read it through the same table, and keys they do not know
// are skipped, so an older client reads a newer document.
struct ProbeAnswers {
    // Why a capability is missing: a stable code, a text for a person, and the code's own
    // details as text (e.g. "cuda_result_code" -> "100"; a list as its JSON text).
    struct Reason {
        std::string code;
        std::string text;
        std::map<std::string, std::string> details;
        // The same details as JSON values, in the document's order, nulls included: what a
        // writer of the document writes back as it was.
        std::vector<std::pair<std::string, std::string>> detailsJson;
    };
    // What the best-device choice scored a CUDA device by.
    struct DeviceScore {
        bool encodesHevc = false, encodesH264 = false, decodesHevc = false, decodesH264 = false;
        int decodableCodecs = 0;
    };
    struct CudaDevice {
        int ordinal = 0;
        std::optional<std::string> name;               // empty when the driver did not tell it
        std::optional<std::string> pciBusId;           // "0000:01:00.0"
        std::optional<std::string> computeCapability;  // "8.6"
        std::optional<std::string> uuid;               // "GPU-67707573-...", CUDA's
        bool chosen = false;
        std::set<std::string> encoderCodecs, decoderCodecs;
        DeviceScore score;
    };
    using LogRecord = std::pair<std::string, std::string>;  // severity, text
    // What NVML says of a GPU of `gpus`, at the same index.
    struct GpuFacts {
        std::optional<std::string> uuid;          // "GPU-67707573-..."
        std::optional<int> encoderSessionsInUse;  // asked only where a session was refused
    };
    // What a GPU answered nvprobe itself, beyond the library's answers: NVENC's codecs and
    // NVDEC's answers for the codecs outside the library's table. The GPU's, not the library's.
    struct OfferedEncoder {
        uint32_t maxWidth = 0, maxHeight = 0;
        bool tenBit = false;
    };
    struct OfferedDecoder {
        uint32_t maxWidth = 0, maxHeight = 0;
        std::vector<int> bitDepths;
    };
    struct GpuOffer {
        int ordinal = 0;  // the CUDA device
        // "answered", "refused" (asked, and the GPU gave no answer) or "not_asked"; a document
        // written before these were kept reads as none.
        std::optional<std::string> encoderAnswer, decoderAnswer;
        // Where an answer is "refused": the call it ended on, that call's result by name (none
        // for a code without one) and its number (none when the call crashed or is missing).
        std::optional<std::string> encoderCall, encoderResult, decoderCall, decoderResult;
        std::optional<int> encoderResultCode, decoderResultCode;
        std::map<std::string, OfferedEncoder> encoders;
        // codec -> chroma format ("420", "422", "444") -> what NVDEC decodes in it
        std::map<std::string, std::map<std::string, OfferedDecoder>> decoders;
    };
    // A display function of the PCI bus (Linux) and the kernel driver bound to it.
    struct DisplayFunction {
        std::string address;                // "0000:02:00.0"
        std::string vendor;                 // "0x10de"
        std::optional<std::string> driver;  // "vfio-pci"; none when no driver is bound
    };
    // A driver library as nvprobe had it loaded after the probe: the file it was loaded from
    // (none when it was not loaded, or no longer) and that file's identity, under which a
    // stored answer stays valid.
    struct LoadedLibrary {
        std::string name;  // as the loader was asked for it ("libcuda.so.1")
        std::optional<std::string> path;
        int64_t device = 0, inode = 0, size = 0, modifiedNs = 0, changedNs = 0;
    };

    int schemaVersion = 0;       // the document's layout
    std::string nvprobeVersion;  // "1.2.3"
    bool initialized = false, accelerationAvailable = false, accelerationDisabledByDriver = false,
         supportCanBeImproved = false, encoderAvailable = false, decoderAvailable = false,
         laptop = false, needToUpdate = false;
    int gpuIndex = 0;
    std::set<std::string> encoderCodecs;
    std::map<std::string, bool> encoder10Bit;
    std::map<std::string, std::vector<std::string>> decoderCodecs;  // codec -> pixel format names
    std::map<std::string, Conf::FrameRestriction> decoderRestrictions;
    // codec -> "probed" (the GPU answered) or "default" (the built-in limits)
    std::map<std::string, std::string> decoderRestrictionSources;
    // Every codec the GPUs could ever offer, in the manager's order.
    std::vector<std::string> possibleDecoderCodecs, possibleEncoderCodecs;
    std::optional<std::string> cudaVisibleDevices;         // what the probe left set
    std::optional<std::string> cudaVisibleDevicesAtStart;  // as the host had it
    std::vector<std::string> cudaVisibleDevicesTried;      // what the probe set, in order
    std::optional<std::string> driverVersion;    // the display driver's text, "535.104.05"
    std::optional<int> cudaDriverApiVersion;     // cuDriverGetVersion's answer, 12020
    std::optional<std::string> cudaVersion;      // the CUDA version the driver supports, "12.2"
    std::optional<std::string> nvencApiVersion;  // the driver's highest NVENC API, "12.1"
    // Linux: whether nvprobe looked at the kernel module (no on Windows), the first line of
    // /proc/driver/nvidia/version, and what nvmlInit_v2 returned.
    bool kernelModuleApplies = false;
    std::optional<std::string> kernelModuleVersionLine;
    std::optional<int> nvmlInitResult;
    std::vector<std::string> gpus;   // every NVIDIA GPU's name, in driver order
    std::vector<GpuFacts> gpuFacts;  // the same GPUs' UUIDs and sessions, by index
    std::vector<DisplayFunction> displayFunctions;
    std::vector<GpuOffer> gpuOffers;      // per CUDA device asked, in ordinal order
    std::vector<CudaDevice> cudaDevices;  // every scored device, in ordinal order
    // Per capability that is missing: "acceleration", "cuda", "encoder", "decoder", "device",
    // "driver".
    std::map<std::string, Reason> reasons;

    // The probe's log records.
    std::vector<LogRecord> log;

    // The driver libraries' files, in the order of the names nvprobe asks for.
    std::vector<LoadedLibrary> loadedLibraries;
};

}  // namespace Zentho::Proc
