// Machines with the same GPU several times over.

#include "support/MachineProfiles.h"

#include <cstdio>
#include <string>

namespace Zentho::Test {

using nlohmann::json;

namespace {

// The n-th GPU (from 1): device 0 of bus n up to bus 0xff, as a machine numbers one GPU per
// bridge; past it, the further devices of buses 1, 2, ... (a bus has 32 devices), which
// gpusim and the kernel accept where a three-digit bus is no address at all.
std::string BusAddress(int n) {
    constexpr int kLastBus = 0xff, kDevicesPerBus = 32;
    int bus = n, device = 0;
    if (n > kLastBus) {
        const int further = n - kLastBus - 1;
        bus = 1 + further / (kDevicesPerBus - 1);
        device = 1 + further % (kDevicesPerBus - 1);
    }
    char address[32];
    std::snprintf(address, sizeof address, "0000:%02x:%02x.0", bus, device);
    return address;
}

}  // namespace

json WithIdenticalGpus(const json& profile, int count) {
    if (!profile.contains("gpus") || profile["gpus"].empty())
        return profile;
    const json gpu = profile["gpus"][0];
    const std::string address = gpu.value("pci_address", "");

    json adapter;
    json pci = json::array();
    for (const json& entry : profile["pci"]) {
        if (entry.value("address", "") == address)
            adapter = entry;
        else
            pci.push_back(entry);
    }

    json machine = profile;
    machine["gpus"] = json::array();
    for (int bus = 1; bus <= count; ++bus) {
        json copy = gpu;
        if (!adapter.is_null()) {
            copy["pci_address"] = BusAddress(bus);
            json entry = adapter;
            entry["address"] = BusAddress(bus);
            pci.push_back(entry);
        }
        machine["gpus"].push_back(copy);
    }
    machine["pci"] = pci;
    machine["description"] = std::to_string(count) + " x " + gpu.value("name", std::string("GPU"));
    return machine;
}

}  // namespace Zentho::Test
