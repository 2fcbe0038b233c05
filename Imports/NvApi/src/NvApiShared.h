#pragma once
// What both NVAPI layers share.

#include <atomic>
#include <cstddef>
#include <mutex>

#include "NvApi/nvapi.h"

namespace Zentho::NvApi {

// Copies at most `capacity - 1` characters of `text` (itself read no further than
// `textCapacity`) and always terminates.
void CopyText(char* to, std::size_t capacity, const char* text, std::size_t textCapacity);

// The number of GPUs a driver found, as many as the caller's array holds at most: the count
// comes from the driver, and the caller must never index past its array.
NvU32 ClampGpuCount(unsigned long long found);

// NVAPI_OK when `version` can take this layer's answer, else what to return.
NvAPI_Status CheckDriverVersionRequest(const NV_DISPLAY_DRIVER_VERSION* version);

// Fills the caller's answer; the texts, from the driver, are read no further than their
// capacities and always come out terminated.
void FillDriverVersion(NV_DISPLAY_DRIVER_VERSION* version, NvU32 number, NvU32 changeList,
                       const char* branch, std::size_t branchCapacity, const char* adapter,
                       std::size_t adapterCapacity);

// The life of the driver library: loaded by the first NvAPI_Initialize, counted, and
// unloaded after the last NvAPI_Unload once no call is in flight. `Library` is the
// platform's table of entry points, with its `handle` (null: not loaded); `Close` unloads
// it.
//
// Loading, counting and unloading happen under the mutex; driver calls never do, since a
// call that faults is abandoned by the caller's guard and would leave the mutex locked.
template <typename Library, void (*Close)(const Library&)>
class DriverLibraryLife {
public:
    // The loaded library while at least one NvAPI_Initialize is outstanding, else null.
    const Library* Active() const { return active_.load(std::memory_order_acquire); }

    // `load(library)` fills the table (when none is loaded), `initialize(library)` is the
    // driver's own initialisation; one driver initialisation per call keeps both counts
    // equal.
    template <typename Load, typename DriverInitialize>
    NvAPI_Status Initialize(Load load, DriverInitialize initialize) {
        Library library;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (library_.handle == nullptr) {
                const NvAPI_Status loaded = load(library_);
                if (loaded != NVAPI_OK)
                    return loaded;
            }
            library = library_;
            ++callsInFlight_;
        }
        const NvAPI_Status result = initialize(library);
        std::lock_guard<std::mutex> lock(mutex_);
        --callsInFlight_;
        if (result == NVAPI_OK && initializations_++ == 0)
            active_.store(&library_, std::memory_order_release);
        UnloadIfUnused();
        return result;
    }

    template <typename DriverUnload>
    NvAPI_Status Unload(DriverUnload unload) {
        Library library;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (initializations_ == 0)
                return NVAPI_API_NOT_INITIALIZED;
            if (--initializations_ == 0)
                active_.store(nullptr, std::memory_order_release);
            library = library_;
            ++callsInFlight_;
        }
        const NvAPI_Status result = unload(library);
        std::lock_guard<std::mutex> lock(mutex_);
        --callsInFlight_;
        UnloadIfUnused();
        return result;
    }

private:
    // Under mutex_.
    void UnloadIfUnused() {
        if (initializations_ == 0 && callsInFlight_ == 0 && library_.handle != nullptr) {
            Close(library_);
            library_ = Library();
        }
    }

    std::mutex mutex_;
    Library library_;
    int initializations_ = 0;
    // Calls between taking a copy of library_ and coming back for the lock. A call that
    // faulted never comes back, and then the library stays loaded for good.
    int callsInFlight_ = 0;
    std::atomic<const Library*> active_{nullptr};
};

}  // namespace Zentho::NvApi
