// The fingerprint on Windows: DXGI for the NVIDIA adapters and the user-mode driver version it
// reports (read from the kernel's adapter data, no driver DLL is loaded), the driver DLLs in
// System32 (the only folder the loaders use) by size, time and file version, and the boot
// time. The version resource is read with the DLL mapped as data, never run.

#include "Proc/Codecs/NvidiaProbeClient/HandleWindows.h"
#include "Proc/Codecs/NvidiaProbeClient/ProbeFingerprint.h"
#include "Proc/Codecs/NvidiaProbeClient/WideTextWindows.h"

#include <windows.h>

#include <dxgi.h>

#include "CoreUtils/SystemLibrary.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace Zentho::Proc::Fingerprint {
namespace {

using WindowsText::Narrow;
using WindowsText::Widen;

const wchar_t* const kDriverLibraries[] = {L"nvapi64.dll", L"nvcuda.dll", L"nvcuvid.dll",
                                           L"nvEncodeAPI64.dll"};
constexpr UINT kNvidiaVendor = 0x10de;

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string FileVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> data(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        length < sizeof *info)
        return "none";
    char text[48];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", info->dwFileVersionMS >> 16,
                  info->dwFileVersionMS & 0xffff, info->dwFileVersionLS >> 16,
                  info->dwFileVersionLS & 0xffff);
    return text;
}

uint64_t Ticks(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string FileDescription(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return "absent";
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    char text[128];
    std::snprintf(text, sizeof text, " size=%llu written=%llu created=%llu version=",
                  static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(Ticks(data.ftLastWriteTime)),
                  static_cast<unsigned long long>(Ticks(data.ftCreationTime)));
    return Narrow(path) + text + FileVersion(path);
}

std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(folder, length)
                                           : L"C:\\Windows\\System32";
}

std::string AdapterValue(IDXGIAdapter1* adapter, const DXGI_ADAPTER_DESC1& desc) {
    std::string value = Hex(desc.VendorId) + " " + Hex(desc.DeviceId) + " " + Hex(desc.SubSysId) +
                        " " + Hex(desc.Revision) + " umd=";
    LARGE_INTEGER umd;
    if (SUCCEEDED(adapter->CheckInterfaceSupport(__uuidof(IDXGIDevice), &umd))) {
        char version[48];
        std::snprintf(version, sizeof version, "%lu.%lu.%lu.%lu",
                      static_cast<unsigned long>(umd.HighPart >> 16),
                      static_cast<unsigned long>(umd.HighPart & 0xffff),
                      static_cast<unsigned long>(umd.LowPart >> 16),
                      static_cast<unsigned long>(umd.LowPart & 0xffff));
        value += version;
    } else {
        value += "unknown";
    }
    return value;
}

// dxgi.dll is loaded by its path in System32 for the enumeration and released after it: a
// look-alike the host loaded from elsewhere would answer to the bare name.
void AddAdapters(Parts& parts) {
    HMODULE dxgi = Core::Utils::LoadSystemLibrary("dxgi.dll");
    using Create = HRESULT(WINAPI*)(REFIID, void**);
    const auto create = dxgi ? reinterpret_cast<Create>(reinterpret_cast<void*>(
                                   GetProcAddress(dxgi, "CreateDXGIFactory1")))
                             : nullptr;
    IDXGIFactory1* factory = nullptr;
    if (!create || FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) {
        parts.emplace_back("adapters", "DXGI unavailable");
        if (dxgi)
            FreeLibrary(dxgi);
        return;
    }
    IDXGIAdapter1* adapter = nullptr;
    for (UINT i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        DXGI_ADAPTER_DESC1 desc = {};
        if (adapter && SUCCEEDED(adapter->GetDesc1(&desc)) && desc.VendorId == kNvidiaVendor &&
            !(desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE))
            parts.emplace_back("adapter " + std::to_string(i), AdapterValue(adapter, desc));
        if (adapter)
            adapter->Release();
        adapter = nullptr;
    }
    factory->Release();
    FreeLibrary(dxgi);
}

// The boot as the kernel records it (under Wine: when the prefix's wineserver started).
std::string BootTime() {
    struct TimeOfDay {
        LARGE_INTEGER bootTime, currentTime, timeZoneBias;
        ULONG timeZoneId, reserved;
        ULONGLONG bootTimeBias, sleepTimeBias;
    } info = {};
    using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                   GetProcAddress(ntdll, "NtQuerySystemInformation")))
                             : nullptr;
    constexpr int kSystemTimeOfDayInformation = 3;
    if (!query || query(kSystemTimeOfDayInformation, &info, sizeof info, nullptr) < 0)
        return "unknown";
    return std::to_string(info.bootTime.QuadPart);
}

}  // namespace

const std::vector<std::string>& DriverLibraryNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> narrow;
        for (const wchar_t* library : kDriverLibraries) narrow.push_back(Narrow(library));
        return narrow;
    }();
    return names;
}

// The volume and file index, size, last write and change time of the file a path leads to.
std::optional<FileIdentity> IdentityOfFile(const std::string& path) {
    const Handle file(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info = {};
    FILE_BASIC_INFO basic = {};
    const bool read = GetFileInformationByHandle(file.Get(), &info) &&
                      GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &basic, sizeof basic);
    if (!read || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    // FILETIME counts 100 ns from 1601: from 1970 in nanoseconds, which 64 bits hold.
    constexpr int64_t kTicksTo1970 = 116444736000000000;
    const auto sinceEpochNs = [](int64_t ticks) { return (ticks - kTicksTo1970) * 100; };
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.modifiedNs = sinceEpochNs(static_cast<int64_t>(Ticks(info.ftLastWriteTime)));
    identity.changedNs = sinceEpochNs(basic.ChangeTime.QuadPart);
    return identity;
}

std::string RunningProgramPath() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    return length > 0 && length < path.size() ? Narrow(path.substr(0, length)) : std::string();
}

std::string ResolvedPath(const std::string& path) {
    const Handle file(CreateFileW(Widen(path).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid())
        return path;
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD n = 0;
    while ((n = GetFinalPathNameByHandleW(
                file.Get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) >= resolved.size())
        resolved.resize(n);
    if (n == 0)
        return path;
    resolved.resize(n);
    // The DOS name without the long-path prefix it comes with: "C:\...", "\\server\...".
    static const std::wstring kUnc = L"\\\\?\\UNC\\", kLong = L"\\\\?\\";
    if (resolved.compare(0, kUnc.size(), kUnc) == 0)
        resolved.replace(0, kUnc.size(), L"\\\\");
    else if (resolved.compare(0, kLong.size(), kLong) == 0)
        resolved.erase(0, kLong.size());
    return Narrow(resolved);
}

Parts Compute(const std::string& nvprobePath) {
    Parts parts;
    AddAdapters(parts);
    const std::wstring system = SystemFolder();
    for (const wchar_t* library : kDriverLibraries)
        parts.emplace_back("library " + Narrow(library), FileDescription(system + L"\\" + library));
    parts.emplace_back("CUDA_VISIBLE_DEVICES", VariableValue("CUDA_VISIBLE_DEVICES"));
    parts.emplace_back("CUDA_DEVICE_ORDER", VariableValue("CUDA_DEVICE_ORDER"));
    parts.emplace_back("nvprobe", std::string(ZENTHO_VERSION) + " " +
                                      FileDescription(Widen(ResolvedPath(nvprobePath))));
    parts.emplace_back("boot", BootTime());
    return parts;
}

// System32 is the only folder of the search: everything is read again, and the files
// nvprobe reported loaded are looked at again by their paths.
Parts RecheckResolved(const std::string& resolvedNvprobe, const Parts& stored) {
    Parts parts = Compute(resolvedNvprobe);
    for (const auto& [name, value] : stored) {
        if (name.rfind("loaded ", 0) == 0) {
            parts.emplace_back(name, value);
        } else if (name.rfind("file ", 0) == 0) {
            const auto identity = IdentityOfFile(name.substr(5));
            parts.emplace_back(name, identity ? IdentityText(*identity) : "absent");
        }
    }
    return parts;
}

}  // namespace Zentho::Proc::Fingerprint
