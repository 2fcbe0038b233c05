// Display adapters through DXGI, in the order DXGI enumerates them (the primary first).

#include <windows.h>

#include <dxgi.h>

#include <cstdio>

#include "CoreUtils/SystemLibrary.h"
#include "DX/DXGIFactory.h"

namespace Zentho::DX {
namespace {

// Windows reports the display class for every adapter it enumerates.
constexpr uint32_t kDisplayControllerClass = 0x030000;

// DXGI is looked up at run time so that a machine without it (a server core
// installation) is a machine without adapters rather than a host that cannot start.
using CreateFactoryFn = HRESULT(WINAPI*)(REFIID, void**);

template <typename Interface>
struct Released {
    Interface* pointer = nullptr;
    ~Released() {
        if (pointer != nullptr)
            pointer->Release();
    }
};

std::string LuidText(const LUID& luid) {
    char text[32];
    std::snprintf(text, sizeof(text), "%08lx:%08lx", static_cast<unsigned long>(luid.HighPart),
                  static_cast<unsigned long>(luid.LowPart));
    return text;
}

void AppendAdapters(IDXGIFactory1& factory, bool hardwareOnly,
                    std::vector<std::shared_ptr<const AdapterDescription>>& adapters) {
    for (UINT index = 0;; ++index) {
        Released<IDXGIAdapter1> adapter;
        if (factory.EnumAdapters1(index, &adapter.pointer) != S_OK)
            break;  // DXGI_ERROR_NOT_FOUND after the last one
        DXGI_ADAPTER_DESC1 desc = {};
        if (FAILED(adapter.pointer->GetDesc1(&desc)))
            continue;
        if (hardwareOnly && (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0)
            continue;
        auto description = std::make_shared<AdapterDescription>();
        description->vendorId = desc.VendorId;
        description->deviceId = desc.DeviceId;
        description->classCode = kDisplayControllerClass;
        description->location = LuidText(desc.AdapterLuid);
        adapters.push_back(std::move(description));
    }
}

void AppendAdapters(HMODULE dxgi, bool hardwareOnly,
                    std::vector<std::shared_ptr<const AdapterDescription>>& adapters) {
    // Through void*: GetProcAddress's declared type says nothing of the real one.
    const auto create = reinterpret_cast<CreateFactoryFn>(
        reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
    if (create == nullptr)
        return;
    Released<IDXGIFactory1> factory;
    if (FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory.pointer))) ||
        factory.pointer == nullptr) {
        return;
    }
    AppendAdapters(*factory.pointer, hardwareOnly, adapters);
}

}  // namespace

boost::intrusive_ptr<DXGIFactory> DXGIFactory::Create() {
    return boost::intrusive_ptr<DXGIFactory>(new DXGIFactory());
}

std::vector<std::shared_ptr<const AdapterDescription>> DXGIFactory::EnumerateAdapterDescriptions(
    bool hardwareOnly) const {
    std::vector<std::shared_ptr<const AdapterDescription>> adapters;
    HMODULE dxgi = Core::Utils::LoadSystemLibrary("dxgi.dll");
    if (dxgi == nullptr)
        return adapters;
    // Every DXGI object is released before the library that implements them.
    AppendAdapters(dxgi, hardwareOnly, adapters);
    FreeLibrary(dxgi);
    return adapters;
}

}  // namespace Zentho::DX
