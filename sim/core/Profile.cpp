// Reading a profile into the machine the fakes answer for: every field checked, every name
// turned into the value it stands for.

#include "core/Profile.h"

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_cuviddec.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/FieldReader.h"

namespace GpuSim {
namespace {

bool ParseVersion(const std::string& text, unsigned& major, unsigned& minor) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != dot && (text[i] < '0' || text[i] > '9'))
            return false;
    }
    if (dot > 3 || text.size() - dot - 1 > 3)
        return false;
    major = static_cast<unsigned>(std::stoul(text.substr(0, dot)));
    minor = static_cast<unsigned>(std::stoul(text.substr(dot + 1)));
    return true;
}

bool IsHexId(const std::string& text, size_t digits) {
    if (text.size() != digits + 2 || text[0] != '0' || text[1] != 'x')
        return false;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool IsPciAddress(const std::string& text) {
    // dddd:bb:dd.f, lower-case hex, as sysfs names the device folders.
    if (text.size() != 12 || text[4] != ':' || text[7] != ':' || text[10] != '.')
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7 || i == 10)
            continue;
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool IsHexText(const std::string& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A kernel driver's name as sysfs names it: "nvidia", "vfio-pci", "snd_hda_intel".
bool IsDriverName(const std::string& text) {
    if (text.empty() || text.size() > 32)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Without a UUID of its own a GPU gets one made from its PCI address, so that a machine keeps
// its UUIDs when GPUs are added or reordered: "gpusim" in the first six bytes, then the
// address's domain, bus, device and function; a GPU without an address takes its index.
std::string DefaultUuid(const std::string& pciAddress, std::size_t index) {
    unsigned domain = 0xffff, bus = 0xff, device = 0xff, function = 0xf;
    if (!pciAddress.empty()) {
        domain = static_cast<unsigned>(std::stoul(pciAddress.substr(0, 4), nullptr, 16));
        bus = static_cast<unsigned>(std::stoul(pciAddress.substr(5, 2), nullptr, 16));
        device = static_cast<unsigned>(std::stoul(pciAddress.substr(8, 2), nullptr, 16));
        function = static_cast<unsigned>(std::stoul(pciAddress.substr(11, 1), nullptr, 16));
    }
    char text[48];
    std::snprintf(text, sizeof text, "GPU-67707573-696d-%04x-%02x%02x-%x%011zx", domain, bus,
                  device, function, pciAddress.empty() ? index + 1 : 0);
    return text;
}

// "{6BC82762-4E63-4CA4-AA85-1E50F321F6BF}", as NVIDIA's headers write a GUID, hex digits
// of either case.
bool ParseGuid(const std::string& text, GUID& guid) {
    static const size_t kDashes[] = {9, 14, 19, 24};
    if (text.size() != 38 || text.front() != '{' || text.back() != '}')
        return false;
    std::string digits;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        const bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
        if (dash != (c == '-'))
            return false;
        if (dash)
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    const auto hex = [&](size_t at, size_t count) {
        return std::stoull(digits.substr(at, count), nullptr, 16);
    };
    guid.Data1 = static_cast<uint32_t>(hex(0, 8));
    guid.Data2 = static_cast<uint16_t>(hex(8, 4));
    guid.Data3 = static_cast<uint16_t>(hex(12, 4));
    for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(hex(16 + 2 * i, 2));
    return true;
}

NvencCodec ReadNvencCodec(const std::string& file, const json& value, const std::string& path) {
    FieldReader r(file, value, path);
    NvencCodec codec;
    // A codec the vocabulary names, or one given by its GUID alone: a codec a newer driver
    // lists, which has no profiles or input formats of its own unless the profile gives them.
    if (r.Find("guid")) {
        if (r.Find("codec"))
            r.Fail(r.Path("guid"), "expected either \"codec\" or \"guid\", not both");
        const std::string text = r.Text("guid", "", true);
        if (!ParseGuid(text, codec.guid)) {
            r.Fail(r.Path("guid"),
                   "expected a GUID as NVIDIA writes it, such as "
                   "\"{6BC82762-4E63-4CA4-AA85-1E50F321F6BF}\", got " +
                       Quoted(text));
        }
        codec.codec = NvencCodec::kByGuid;
        if (r.Find("profiles"))
            r.Fail(r.Path("profiles"), "expected no profiles on a codec given by its GUID");
    } else {
        codec.codec = r.NamedOf(r.Require("codec"), r.Path("codec"), Names::EncodeCodec);
        codec.guid = EncodeCodecGuid(codec.codec);
    }
    if (const json* caps = r.Find("caps")) {
        FieldReader cr(file, *caps, r.Path("caps"));
        for (auto it = caps->begin(); it != caps->end(); ++it) {
            int cap = 0;
            if (!ValueOf(Names::NvencCap, it.key(), cap)) {
                cr.Fail(cr.Path(it.key()),
                        "unknown NVENC capability (expected an NV_ENC_CAPS_ name without its "
                        "prefix, such as WIDTH_MAX)");
            }
            codec.caps[cap] =
                static_cast<int>(cr.IntegerOf(it.value(), cr.Path(it.key()), INT_MIN, INT_MAX));
            cr.Find(it.key());
        }
    }
    // The drivers' usual sets, when the profile gives none.
    static const std::vector<std::string> kDefaultProfiles[] = {
        {"autoselect", "baseline", "main", "high", "high444"},
        {"autoselect", "main", "main10", "frext"},
        {"autoselect", "main"}};
    std::vector<std::string> profiles;
    if (r.Find("profiles"))
        profiles = r.TextList("profiles");
    else if (codec.codec != NvencCodec::kByGuid)
        profiles = kDefaultProfiles[codec.codec];
    for (size_t i = 0; i < profiles.size(); ++i) {
        GUID guid;
        if (!EncodeProfileGuid(codec.codec, profiles[i], guid)) {
            r.Fail(Indexed(r.Path("profiles"), i),
                   "expected a profile of " + NameOf(Names::EncodeCodec, codec.codec) +
                       " (one of " + EncodeProfileChoices() + "), got " + Quoted(profiles[i]));
        }
        codec.profiles.push_back(guid);
    }
    std::vector<std::string> formats = {"nv12", "yv12", "iyuv", "yuv444", "argb", "abgr", "ayuv"};
    if (r.Find("input_formats")) {
        formats = r.TextList("input_formats");
    } else {
        auto tenBit = codec.caps.find(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE);
        if (tenBit != codec.caps.end() && tenBit->second > 0)
            formats.insert(formats.begin() + 4, {"yuv420_10bit", "yuv444_10bit"});
    }
    for (size_t i = 0; i < formats.size(); ++i) {
        codec.inputFormats.push_back(static_cast<NV_ENC_BUFFER_FORMAT>(
            r.NamedOf(formats[i], Indexed(r.Path("input_formats"), i), Names::InputFormat)));
    }
    r.Finish();
    return codec;
}

NvdecEntry ReadNvdec(const std::string& file, const json& value, const std::string& path) {
    FieldReader r(file, value, path);
    NvdecEntry entry;
    entry.codec = r.NamedOf(r.Require("codec"), r.Path("codec"), Names::DecodeCodec);
    const json* chroma = r.Find("chroma");
    entry.chroma =
        chroma ? r.NamedOf(*chroma, r.Path("chroma"), Names::Chroma) : cudaVideoChromaFormat_420;
    const json* depths = r.Array("bit_depths", true);
    if (depths->empty())
        r.Fail(r.Path("bit_depths"), "expected at least one bit depth");
    for (size_t i = 0; i < depths->size(); ++i) {
        entry.bitDepths.push_back(
            static_cast<int>(r.IntegerOf((*depths)[i], Indexed(r.Path("bit_depths"), i), 8, 16)));
    }
    entry.minWidth = static_cast<unsigned>(r.Integer("min_width", 0, 0, 65535, true));
    entry.minHeight = static_cast<unsigned>(r.Integer("min_height", 0, 0, 65535, true));
    entry.maxWidth = static_cast<unsigned>(r.Integer("max_width", 0, 1, 1 << 20, true));
    entry.maxHeight = static_cast<unsigned>(r.Integer("max_height", 0, 1, 1 << 20, true));
    if (entry.maxWidth < entry.minWidth) {
        r.Fail(r.Path("max_width"),
               "expected at least min_width (" + std::to_string(entry.minWidth) + ")");
    }
    if (entry.maxHeight < entry.minHeight) {
        r.Fail(r.Path("max_height"),
               "expected at least min_height (" + std::to_string(entry.minHeight) + ")");
    }
    const json* formats = r.Array("output_formats", true);
    for (size_t i = 0; i < formats->size(); ++i) {
        const int surface =
            r.NamedOf((*formats)[i], Indexed(r.Path("output_formats"), i), Names::Surface);
        entry.outputMask |= 1u << surface;
    }
    const long long mbs = (static_cast<long long>(entry.maxWidth) / 16) * (entry.maxHeight / 16);
    entry.maxMbCount = static_cast<unsigned>(r.Integer("max_mb_count", mbs, 0, UINT_MAX));
    r.Finish();
    return entry;
}

Gpu ReadGpu(const std::string& file, const json& value, const std::string& path,
            const std::set<std::string>& pciAddresses) {
    FieldReader r(file, value, path);
    Gpu gpu;
    gpu.name = r.Text("name", "", true);
    if (gpu.name.empty())
        r.Fail(r.Path("name"), "expected a non-empty name");
    gpu.pciAddress = r.Text("pci_address", "");
    if (!gpu.pciAddress.empty() && !pciAddresses.count(gpu.pciAddress)) {
        r.Fail(r.Path("pci_address"),
               "expected the address of an entry of \"pci\", got " + Quoted(gpu.pciAddress));
    }
    gpu.uuid = r.Text("uuid", "");
    unsigned char bytes[16];
    if (r.Find("uuid") && !UuidBytes(gpu.uuid, bytes)) {
        r.Fail(r.Path("uuid"),
               "expected \"GPU-\" and 32 lower-case hex digits in 8-4-4-4-12 groups, such as "
               "\"GPU-67707573-696d-0000-0100-000000000000\", got " +
                   Quoted(gpu.uuid));
    }
    unsigned major = 0, minor = 0;
    const std::string cc = r.Text("compute_capability", "", true);
    if (!ParseVersion(cc, major, minor) || major < 1 || major > 20 || minor > 9) {
        r.Fail(r.Path("compute_capability"),
               "expected \"MAJOR.MINOR\" such as \"8.6\", got " + Quoted(cc));
    }
    gpu.ccMajor = static_cast<int>(major);
    gpu.ccMinor = static_cast<int>(minor);
    gpu.memoryMib = r.Integer("memory_mib", gpu.memoryMib, 1, 1 << 24);
    gpu.multiprocessors = static_cast<int>(r.Integer("multiprocessors", 20, 1, 10000));
    gpu.nvdecEngines = static_cast<int>(r.Integer("nvdec_engines", 1, 0, 255));
    gpu.contextCreate = r.Result("context_create", 0, Api::Cuda);
    if (const json* attributes = r.Find("attributes")) {
        FieldReader ar(file, *attributes, r.Path("attributes"));
        for (auto it = attributes->begin(); it != attributes->end(); ++it) {
            char* end = nullptr;
            const long attribute = std::strtol(it.key().c_str(), &end, 10);
            if (it.key().empty() || *end != '\0' || attribute < 1 || attribute > 200) {
                ar.Fail(ar.Path(it.key()), "expected a CUdevice_attribute number from 1 to 200");
            }
            gpu.attributes[static_cast<int>(attribute)] =
                static_cast<int>(ar.IntegerOf(it.value(), ar.Path(it.key()), INT_MIN, INT_MAX));
            ar.Find(it.key());
        }
    }
    if (const json* nvenc = r.Find("nvenc")) {
        FieldReader er(file, *nvenc, r.Path("nvenc"));
        gpu.hasNvenc = true;
        gpu.nvenc.openSession = er.Result("open_session", 0, Api::Nvenc);
        gpu.nvenc.maxSessions = static_cast<int>(er.Integer("max_sessions", 0, 0, 1000));
        gpu.nvenc.sessionsInUse = static_cast<int>(er.Integer("sessions_in_use", 0, 0, 1000));
        if (const json* codecs = er.Array("codecs", true)) {
            for (size_t i = 0; i < codecs->size(); ++i) {
                const std::string field = Indexed(er.Path("codecs"), i);
                const NvencCodec codec = ReadNvencCodec(file, (*codecs)[i], field);
                const bool listed = std::any_of(
                    gpu.nvenc.codecs.begin(), gpu.nvenc.codecs.end(), [&](const NvencCodec& c) {
                        return std::memcmp(&c.guid, &codec.guid, sizeof(GUID)) == 0;
                    });
                if (listed) {
                    er.Fail(field + (codec.codec == NvencCodec::kByGuid ? ".guid" : ".codec"),
                            "codec listed twice");
                }
                gpu.nvenc.codecs.push_back(codec);
            }
        }
        er.Finish();
    }
    if (const json* nvdec = r.Array("nvdec")) {
        for (size_t i = 0; i < nvdec->size(); ++i) {
            gpu.nvdec.push_back(ReadNvdec(file, (*nvdec)[i], Indexed(r.Path("nvdec"), i)));
        }
    }
    r.Finish();
    return gpu;
}

// Entry points of one shape, for messages.
std::string EntriesShaped(bool (*fits)(Shape)) {
    std::size_t count = 0;
    const EntryPoint* entries = EntryPoints(&count);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (fits(entries[i].shape))
            out += std::string(out.empty() ? "" : ", ") + entries[i].name;
    }
    return out;
}

bool IsCount(Shape shape) {
    return shape == Shape::IntCount || shape == Shape::UnsignedCount || shape == Shape::Uint32Count;
}

bool IsText(Shape shape) {
    return shape == Shape::Text;
}

// A value the call's count can hold: an int for CUDA, an unsigned int for NVML, a uint32_t
// for NVENC.
void CountRange(Shape shape, long long& min, long long& max) {
    min = shape == Shape::IntCount ? INT_MIN : 0;
    max = shape == Shape::IntCount        ? INT_MAX
          : shape == Shape::UnsignedCount ? static_cast<long long>(UINT_MAX)
                                          : static_cast<long long>(UINT32_MAX);
}

// The entry point a field names; a name the simulator does not model would silently never
// happen, so it is refused.
Entry EntryOf(const FieldReader& r, const json& value, const std::string& field) {
    Entry entry = Entry::cuInit;
    if (!value.is_string() || !EntryFromName(value.get<std::string>(), entry)) {
        r.Fail(field,
               "expected the name of an entry point the simulator models (such as cuInit or "
               "nvmlSystemGetDriverVersion), got " +
                   Shown(value));
    }
    return entry;
}

Fault ReadFault(const std::string& file, const json& value, const std::string& path) {
    FieldReader r(file, value, path);
    Fault fault;
    fault.call = EntryOf(r, r.Require("call"), r.Path("call"));
    const EntryPoint& entry = Describe(fault.call);
    const std::string kind = r.Text("kind", "", true);
    if (kind == "segfault") {
        fault.kind = FaultKind::Segfault;
    } else if (kind == "error") {
        fault.kind = FaultKind::Error;
        fault.result = r.ResultOf(r.Require("result"), r.Path("result"), entry.api);
    } else if (kind == "count") {
        fault.kind = FaultKind::Count;
        if (!IsCount(entry.shape)) {
            r.Fail(r.Path("kind"), "a count fault needs a call that reports a count (" +
                                       EntriesShaped(IsCount) + "), not " + entry.name);
        }
        long long min = 0, max = 0;
        CountRange(entry.shape, min, max);
        fault.value = r.Integer("value", 0, min, max, true);
    } else if (kind == "unterminated") {
        fault.kind = FaultKind::Unterminated;
        if (!IsText(entry.shape)) {
            r.Fail(r.Path("kind"), "an unterminated fault needs a call that returns a text (" +
                                       EntriesShaped(IsText) + "), not " + entry.name);
        }
    } else if (kind == "hang") {
        fault.kind = FaultKind::Hang;
    } else {
        r.Fail(r.Path("kind"),
               "expected one of segfault, error, count, unterminated, hang, got " + Quoted(kind));
    }
    if (const json* match = r.Find("match")) {
        FieldReader mr(file, *match, r.Path("match"));
        for (auto it = match->begin(); it != match->end(); ++it) {
            mr.Find(it.key());
            if (it.value().is_string()) {
                fault.match[it.key()] = it.value().get<std::string>();
            } else if (it.value().is_number_integer()) {
                fault.match[it.key()] = std::to_string(it.value().get<long long>());
            } else {
                mr.Fail(mr.Path(it.key()),
                        "expected a text or an integer, got " + Shown(it.value()));
            }
        }
    }
    fault.nth = static_cast<int>(r.Integer("nth", 0, 1, INT_MAX));
    r.Finish();
    return fault;
}

// Entry point -> milliseconds, fractions allowed: a capability query takes a fraction of one.
std::map<Entry, double> ReadLatencies(FieldReader& r, const std::string& key) {
    std::map<Entry, double> out;
    const json* latency = r.Find(key);
    if (!latency)
        return out;
    FieldReader lr(r.File(), *latency, key);
    for (auto it = latency->begin(); it != latency->end(); ++it) {
        const std::string field = lr.Path(it.key());
        out[EntryOf(lr, it.key(), field)] =
            lr.NumberOf(it.value(), field, 0, 600000, "milliseconds");
        lr.Find(it.key());
    }
    lr.Finish();
    return out;
}

// The ids of a PCI device, as sysfs writes them: lower-case hex after 0x.
struct HexField {
    const char* key;
    std::string PciDevice::*target;
    std::size_t digits;
    const char* example;
};
const HexField kPciIds[] = {
    {"vendor", &PciDevice::vendor, 4, "0x10de"},
    {"device", &PciDevice::device, 4, "0x2206"},
    {"class", &PciDevice::cls, 6, "0x030000"},
};

PciDevice ReadPciDevice(const std::string& file, const json& value, const std::string& path) {
    FieldReader r(file, value, path);
    PciDevice device;
    device.address = r.Text("address", "", true);
    if (!IsPciAddress(device.address)) {
        r.Fail(r.Path("address"),
               "expected a PCI address such as \"0000:01:00.0\", got " + Quoted(device.address));
    }
    for (const HexField& id : kPciIds) {
        std::string& text = device.*id.target;
        text = r.Text(id.key, "", true);
        if (!IsHexId(text, id.digits)) {
            r.Fail(r.Path(id.key), "expected " + std::to_string(id.digits) +
                                       " lower-case hex digits after 0x such as \"" + id.example +
                                       "\", got " + Quoted(text));
        }
    }
    if (r.Find("driver")) {
        device.driverGiven = true;
        device.driver = r.Text("driver", "");
        if (!device.driver.empty() && !IsDriverName(device.driver)) {
            r.Fail(r.Path("driver"),
                   "expected a kernel driver's name such as \"nvidia\" or \"vfio-pci\" (\"\" for "
                   "none bound), got " +
                       Quoted(device.driver));
        }
    }
    r.Finish();
    return device;
}

// A list of a profile refused beyond a size no machine has: every check and every fake's
// lookup walks it.
const json* SizedArray(FieldReader& r, const std::string& key, std::size_t most, const char* what) {
    const json* list = r.Array(key, true);
    if (list->size() > most) {
        r.Fail(key, "expected at most " + std::to_string(most) + " " + what + ", got " +
                        std::to_string(list->size()));
    }
    return list;
}

void ReadPci(FieldReader& r, Profile& p) {
    const json* pci = SizedArray(r, "pci", kMaxPciDevices, "PCI devices");
    std::set<std::string> addresses;
    for (size_t i = 0; i < pci->size(); ++i) {
        const std::string field = Indexed("pci", i);
        p.pci.push_back(ReadPciDevice(r.File(), (*pci)[i], field));
        if (!addresses.insert(p.pci.back().address).second)
            r.Fail(field + ".address", "address listed twice");
    }
}

void ReadLibraries(FieldReader& r, Profile& p) {
    const json* libraries = r.Find("libraries");
    if (!libraries)
        return;
    FieldReader lr(r.File(), *libraries, "libraries");
    struct LibraryField {
        const char* key;
        std::string* target;
        const char* extra;
    } fields[] = {{"cuda", &p.libCuda, nullptr},
                  {"nvml", &p.libNvml, nullptr},
                  {"nvcuvid", &p.libNvcuvid, "no-decoder-caps"},
                  {"nvenc", &p.libNvenc, "no-max-version"}};
    for (auto& f : fields) {
        const std::string value = lr.Text(f.key, "present");
        if (value != "present" && value != "missing" && value != "system" &&
            !(f.extra && value == f.extra)) {
            lr.Fail(lr.Path(f.key), std::string("expected \"present\", \"missing\", \"system\"") +
                                        (f.extra ? std::string(" or \"") + f.extra + "\"" : "") +
                                        ", got " + Quoted(value));
        }
        *f.target = value;
    }
    lr.Finish();
}

void ReadNvml(FieldReader& r, Profile& p) {
    const json* nvml = r.Find("nvml");
    if (!nvml)
        return;
    FieldReader nr(r.File(), *nvml, "nvml");
    p.nvmlInit = nr.Result("init", 0, Api::Nvml);
    p.nvmlDriverVersion = nr.Text("driver_version", p.nvmlDriverVersion);
    if (p.nvmlDriverVersion.empty() || p.nvmlDriverVersion.size() >= 80)
        nr.Fail(nr.Path("driver_version"), "expected a version text such as \"535.104.05\"");
    nr.Finish();
}

void ReadCuda(FieldReader& r, Profile& p) {
    const json* cuda = r.Find("cuda");
    if (!cuda)
        return;
    FieldReader cr(r.File(), *cuda, "cuda");
    p.cudaDriverApiVersion =
        static_cast<int>(cr.Integer("driver_api_version", p.cudaDriverApiVersion, 1000, 99990));
    p.cudaInit = cr.Result("init", 0, Api::Cuda);
    if (cr.Array("init_succeeds_when_visible")) {
        p.initOnlyWhenVisible = true;
        p.initWhenVisible = cr.TextList("init_succeeds_when_visible");
    }
    cr.Finish();
}

void ReadNvenc(FieldReader& r, Profile& p) {
    const json* nvenc = r.Find("nvenc");
    if (!nvenc)
        return;
    FieldReader er(r.File(), *nvenc, "nvenc");
    const std::string version = er.Text("max_api_version", "12.1");
    if (!ParseVersion(version, p.nvencMaxMajor, p.nvencMaxMinor) || p.nvencMaxMajor > 255 ||
        p.nvencMaxMinor > 15) {
        er.Fail(
            er.Path("max_api_version"),
            "expected \"MAJOR.MINOR\" such as \"12.1\" (minor at most 15), got " + Quoted(version));
    }
    p.nvencCreateInstance = er.Result("create_instance", 0, Api::Nvenc);
    er.Finish();
}

void ReadGpus(FieldReader& r, Profile& p) {
    const json* gpus = SizedArray(r, "gpus", kMaxGpus, "GPUs");
    std::set<std::string> addresses;
    std::map<std::string, std::string> boundElsewhere;
    for (const PciDevice& device : p.pci) {
        addresses.insert(device.address);
        if (device.driverGiven && device.driver != "nvidia")
            boundElsewhere[device.address] = device.driver.empty() ? "no driver" : device.driver;
    }
    std::set<std::string> uuids;
    for (size_t i = 0; i < gpus->size(); ++i) {
        const std::string field = Indexed("gpus", i);
        p.gpus.push_back(ReadGpu(r.File(), (*gpus)[i], field, addresses));
        Gpu& gpu = p.gpus.back();
        // The NVIDIA driver sees only the functions bound to it.
        const auto elsewhere = boundElsewhere.find(gpu.pciAddress);
        if (elsewhere != boundElsewhere.end()) {
            r.Fail(field + ".pci_address", "expected a function bound to nvidia, got " +
                                               gpu.pciAddress + ", bound to " + elsewhere->second +
                                               " (leave it out of \"gpus\")");
        }
        if (gpu.uuid.empty())
            gpu.uuid = DefaultUuid(gpu.pciAddress, i);
        if (!uuids.insert(gpu.uuid).second)
            r.Fail(field + ".uuid", "UUID " + gpu.uuid + " given to two GPUs");
    }
}

void ReadFaults(FieldReader& r, Profile& p) {
    if (const json* faults = r.Array("faults")) {
        for (size_t i = 0; i < faults->size(); ++i)
            p.faults.push_back(ReadFault(r.File(), (*faults)[i], Indexed("faults", i)));
    }
}

// "load_fails_from": {"cuda": 3}: loads 1 and 2 work, every later one fails. From 2 on,
// since a library that never loads is "missing".
void ReadLoadFailures(FieldReader& r, Profile& p) {
    const json* failures = r.Find("load_fails_from");
    if (!failures)
        return;
    FieldReader fr(r.File(), *failures, "load_fails_from");
    for (const char* key : {"cuda", "nvml", "nvcuvid", "nvenc"}) {
        if (fr.Find(key))
            p.loadFailsFrom[key] = static_cast<int>(fr.Integer(key, 0, 2, INT_MAX));
    }
    fr.Finish();
}

Profile ReadProfile(const std::string& file, const json& root) {
    FieldReader r(file, root, "");
    Profile p;
    p.path = file;
    p.description = r.Text("description", "", true);
    p.chassisType = static_cast<int>(r.Integer("chassis_type", 3, 1, 36));
    ReadPci(r, p);
    ReadLibraries(r, p);
    ReadLoadFailures(r, p);
    ReadNvml(r, p);
    ReadCuda(r, p);
    ReadNvenc(r, p);
    ReadGpus(r, p);
    ReadFaults(r, p);
    p.latencyMs = ReadLatencies(r, "latency_ms");
    p.latencyRepeatMs = ReadLatencies(r, "latency_repeat_ms");
    r.Finish();
    return p;
}

}  // namespace

bool UuidBytes(const std::string& text, unsigned char bytes[16]) {
    static const std::size_t kGroups[] = {8, 4, 4, 4, 12};
    if (text.size() != 40 || text.compare(0, 4, "GPU-") != 0)
        return false;
    std::string hex;
    std::size_t at = 4;
    for (std::size_t group : kGroups) {
        if (at != 4 && text[at++] != '-')
            return false;
        hex += text.substr(at, group);
        at += group;
    }
    if (hex.size() != 32 || !IsHexText(hex))
        return false;
    for (std::size_t i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

Profile LoadProfile(const std::string& path, const std::string& bundledDir) {
    const auto checkBase = [](const std::string& file, const json& base) {
        ReadProfile(file, base);
    };
    try {
        return ReadProfile(path, ReadProfileJson(path, bundledDir, checkBase));
    } catch (const json::exception& e) {
        // Every field is read by type, so none is expected here; still a profile's fault.
        throw ProfileError(path + ": (profile): " + e.what());
    }
}

}  // namespace GpuSim
