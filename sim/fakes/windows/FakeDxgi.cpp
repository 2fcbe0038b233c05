// Fake dxgi.dll: the factory through which Windows programs list the graphics adapters,
// presenting the profile's display-class PCI devices (class 0x03xxxx) in the profile's order
// with their vendor and device ids, then the software adapter Windows always adds. Wine's
// own DXGI reports its host's GPU, whatever the profile says.

#include <windows.h>

#include <dxgi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Runtime.h"
#include "fakes/FakeExport.h"

namespace {

struct AdapterInfo {
    std::wstring name;
    UINT vendor = 0;
    UINT device = 0;
    SIZE_T memory = 0;
    UINT flags = 0;
    LONGLONG umdVersion = 0;  // 0: none reported
};

constexpr UINT kDisplayClass = 0x03;
// What Windows reports for its "Microsoft Basic Render Driver".
constexpr UINT kSoftwareVendor = 0x1414;
constexpr UINT kSoftwareDevice = 0x008c;

UINT Hex(const std::string& text) {
    return static_cast<UINT>(std::strtoul(text.c_str(), nullptr, 16));
}

std::wstring Widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The user-mode driver version Windows reports for NVIDIA's driver "536.23": 31.0.15.3623,
// the last five digits being the version's.
LONGLONG NvidiaUmdVersion(const std::string& driver) {
    const unsigned major = static_cast<unsigned>(std::strtoul(driver.c_str(), nullptr, 10));
    const size_t dot = driver.find('.');
    const unsigned minor =
        dot == std::string::npos
            ? 0
            : static_cast<unsigned>(std::strtoul(driver.c_str() + dot + 1, nullptr, 10));
    const unsigned digits = (major * 100 + minor) % 100000;
    return (static_cast<LONGLONG>(31) << 48) | (static_cast<LONGLONG>(10 + digits / 10000) << 16) |
           (digits % 10000);
}

std::vector<AdapterInfo> ProfileAdapters() {
    std::vector<AdapterInfo> adapters;
    if (const GpuSim::Profile* profile = GpuSim::CurrentProfile()) {
        for (const GpuSim::PciDevice& pci : profile->pci) {
            if ((Hex(pci.cls) >> 16) != kDisplayClass)
                continue;
            AdapterInfo adapter;
            adapter.vendor = Hex(pci.vendor);
            adapter.device = Hex(pci.device);
            adapter.name = L"Display adapter " + Widened(pci.vendor + ":" + pci.device);
            if (adapter.vendor == 0x10de)
                adapter.umdVersion = NvidiaUmdVersion(profile->nvmlDriverVersion);
            for (const GpuSim::Gpu& gpu : profile->gpus) {
                if (gpu.pciAddress == pci.address) {
                    adapter.name = Widened(gpu.name);
                    adapter.memory = static_cast<SIZE_T>(gpu.memoryMib) << 20;
                }
            }
            adapters.push_back(adapter);
        }
    }
    AdapterInfo software;
    software.name = L"Microsoft Basic Render Driver";
    software.vendor = kSoftwareVendor;
    software.device = kSoftwareDevice;
    software.flags = DXGI_ADAPTER_FLAG_SOFTWARE;
    adapters.push_back(software);
    return adapters;
}

// IUnknown's reference count and QueryInterface for an object of interface `Top`, which
// also answers for each interface it derives from (listed in `Bases`).
template <typename Top, typename... Bases>
class ComObject : public Top {
public:
    virtual ~ComObject() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Top) ||
            ((iid == __uuidof(Bases)) || ...)) {
            *object = static_cast<Top*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = --m_refs;
        if (refs == 0)
            delete this;
        return refs;
    }

    // IDXGIObject: no private data is kept.
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
        return DXGI_ERROR_NOT_FOUND;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

class Adapter : public ComObject<IDXGIAdapter1, IDXGIAdapter, IDXGIObject> {
public:
    Adapter(IDXGIFactory1* factory, const AdapterInfo& info, UINT index)
        : m_factory(factory), m_info(info), m_index(index) {
        m_factory->AddRef();
    }
    ~Adapter() override { m_factory->Release(); }

    HRESULT STDMETHODCALLTYPE GetParent(REFIID iid, void** parent) override {
        return m_factory->QueryInterface(iid, parent);
    }
    // Headless: no adapter drives a monitor.
    HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput** output) override {
        if (output)
            *output = nullptr;
        return DXGI_ERROR_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override {
        if (!desc)
            return E_INVALIDARG;
        DXGI_ADAPTER_DESC1 full;
        Fill(full);
        std::memcpy(desc, &full, sizeof *desc);  // DESC1 is DESC plus its flags
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override {
        if (!desc)
            return E_INVALIDARG;
        Fill(*desc);
        return S_OK;
    }
    // As DXGI answers for IDXGIDevice: the user-mode driver's version, from the registry.
    HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID iid, LARGE_INTEGER* umd) override {
        if (iid != __uuidof(IDXGIDevice) || m_info.umdVersion == 0)
            return DXGI_ERROR_UNSUPPORTED;
        if (umd)
            umd->QuadPart = m_info.umdVersion;
        return S_OK;
    }

private:
    void Fill(DXGI_ADAPTER_DESC1& desc) const {
        std::memset(&desc, 0, sizeof desc);
        const size_t length = std::min<size_t>(m_info.name.size(), 127);
        std::wmemcpy(desc.Description, m_info.name.c_str(), length);
        desc.VendorId = m_info.vendor;
        desc.DeviceId = m_info.device;
        desc.DedicatedVideoMemory = m_info.memory;
        desc.AdapterLuid.LowPart = m_index + 1;
        desc.Flags = m_info.flags;
    }

    IDXGIFactory1* m_factory;
    AdapterInfo m_info;
    UINT m_index;
};

class Factory : public ComObject<IDXGIFactory1, IDXGIFactory, IDXGIObject> {
public:
    Factory() : m_adapters(ProfileAdapters()) {}

    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void** parent) override {
        if (parent)
            *parent = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override {
        if (!adapter)
            return E_INVALIDARG;
        *adapter = nullptr;
        if (index >= m_adapters.size())
            return DXGI_ERROR_NOT_FOUND;
        *adapter = new Adapter(this, m_adapters[index], index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
        if (!adapter)
            return E_INVALIDARG;
        IDXGIAdapter1* full = nullptr;
        const HRESULT result = EnumAdapters1(index, &full);
        *adapter = full;
        return result;
    }
    HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND* window) override {
        if (!window)
            return E_INVALIDARG;
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*,
                                              IDXGISwapChain** chain) override {
        if (chain)
            *chain = nullptr;
        return DXGI_ERROR_UNSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter(HMODULE, IDXGIAdapter** adapter) override {
        if (adapter)
            *adapter = nullptr;
        return DXGI_ERROR_UNSUPPORTED;
    }
    BOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }

private:
    std::vector<AdapterInfo> m_adapters;
};

HRESULT Create(REFIID iid, void** factory) {
    if (!factory)
        return E_INVALIDARG;
    *factory = nullptr;
    Factory* created = new Factory;
    const HRESULT result = created->QueryInterface(iid, factory);
    created->Release();
    return result;
}

__attribute__((constructor)) void Loaded() {
    GpuSim::Event("load", "library=dxgi.dll");
}

__attribute__((destructor)) void Unloaded() {
    GpuSim::Event("unload", "library=dxgi.dll");
}

}  // namespace

FAKE_EXPORT HRESULT WINAPI CreateDXGIFactory1(REFIID iid, void** factory) {
    return Create(iid, factory);
}

FAKE_EXPORT HRESULT WINAPI CreateDXGIFactory(REFIID iid, void** factory) {
    return Create(iid, factory);
}

FAKE_EXPORT HRESULT WINAPI CreateDXGIFactory2(UINT, REFIID iid, void** factory) {
    return Create(iid, factory);
}
