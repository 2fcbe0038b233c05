// NVAPI on Windows: NVIDIA's nvapi64.dll, from System32 only, so that a library of the
// same name in the application's folder or the current directory is never run. Its one
// export, nvapi_QueryInterface, hands out the entry points by their published ids.
//
// A driver that lacks one entry point answers that call alone with
// NVAPI_NO_IMPLEMENTATION, as NVIDIA's own kit does: the queries are independent, and one
// missing must not hide the others. Only a driver without NvAPI_Initialize (or without
// nvapi_QueryInterface) cannot be initialised.

#include <windows.h>

#include <cstring>

#include "CoreUtils/SystemLibrary.h"
#include "NvApi/StatusMessage.h"
#include "NvApi/nvapi.h"
#include "NvApiShared.h"

namespace {

using Zentho::NvApi::CopyText;

// Ids of NVIDIA's public NVAPI interface table.
constexpr unsigned kInitializeId = 0x0150E828;
constexpr unsigned kUnloadId = 0xD22BDD7E;
constexpr unsigned kGetPhysicalGpusFromDisplayId = 0x34EF9506;
constexpr unsigned kGpuGetFullNameId = 0xCEEE8E9F;
constexpr unsigned kGetDisplayDriverVersionId = 0xF951A4D1;
constexpr unsigned kGpuGetSystemTypeId = 0xBAAABFCC;
constexpr unsigned kGetErrorMessageId = 0x6C2D048C;

using QueryInterfaceFn = void*(__cdecl*)(unsigned id);
using InitializeFn = NvAPI_Status(__cdecl*)();
using UnloadFn = NvAPI_Status(__cdecl*)();
using GetPhysicalGpusFromDisplayFn = NvAPI_Status(__cdecl*)(NvDisplayHandle, NvPhysicalGpuHandle*,
                                                            NvU32*);
using GpuGetFullNameFn = NvAPI_Status(__cdecl*)(NvPhysicalGpuHandle, char*);
using GetDisplayDriverVersionFn = NvAPI_Status(__cdecl*)(NvDisplayHandle,
                                                         NV_DISPLAY_DRIVER_VERSION*);
using GpuGetSystemTypeFn = NvAPI_Status(__cdecl*)(NvPhysicalGpuHandle, NV_SYSTEM_TYPE*);
using GetErrorMessageFn = NvAPI_Status(__cdecl*)(NvAPI_Status, char*);

struct NvApiLibrary {
    HMODULE handle = nullptr;
    InitializeFn initialize = nullptr;
    UnloadFn unload = nullptr;
    GetPhysicalGpusFromDisplayFn getPhysicalGpusFromDisplay = nullptr;
    GpuGetFullNameFn gpuGetFullName = nullptr;
    GetDisplayDriverVersionFn getDisplayDriverVersion = nullptr;
    GpuGetSystemTypeFn gpuGetSystemType = nullptr;
    GetErrorMessageFn getErrorMessage = nullptr;  // this layer has its own texts too
};

// Under the life's mutex.
void CloseLibrary(const NvApiLibrary& library) {
    FreeLibrary(library.handle);
}

Zentho::NvApi::DriverLibraryLife<NvApiLibrary, CloseLibrary> g_life;

template <typename Fn>
void Resolve(QueryInterfaceFn query, unsigned id, Fn& into) {
    into = reinterpret_cast<Fn>(query(id));
}

// Under the life's mutex.
NvAPI_Status LoadDriverLibrary(NvApiLibrary& into) {
    HMODULE handle = Zentho::Core::Utils::LoadSystemLibrary("nvapi64.dll");
    if (handle == nullptr)
        return NVAPI_LIBRARY_NOT_FOUND;
    // Through void*: GetProcAddress's declared type says nothing of the real one.
    const auto query = reinterpret_cast<QueryInterfaceFn>(
        reinterpret_cast<void*>(GetProcAddress(handle, "nvapi_QueryInterface")));
    NvApiLibrary library;
    library.handle = handle;
    if (query != nullptr)
        Resolve(query, kInitializeId, library.initialize);
    if (library.initialize == nullptr) {
        FreeLibrary(handle);
        return NVAPI_FUNCTION_NOT_FOUND;
    }
    Resolve(query, kUnloadId, library.unload);
    Resolve(query, kGetPhysicalGpusFromDisplayId, library.getPhysicalGpusFromDisplay);
    Resolve(query, kGpuGetFullNameId, library.gpuGetFullName);
    Resolve(query, kGetDisplayDriverVersionId, library.getDisplayDriverVersion);
    Resolve(query, kGpuGetSystemTypeId, library.gpuGetSystemType);
    Resolve(query, kGetErrorMessageId, library.getErrorMessage);
    into = library;
    return NVAPI_OK;
}

}  // namespace

NvAPI_Status NvAPI_Initialize() {
    // NVAPI counts its own initialisations.
    return g_life.Initialize(LoadDriverLibrary,
                             [](const NvApiLibrary& library) { return library.initialize(); });
}

NvAPI_Status NvAPI_Unload() {
    // Without the driver's own unload the library is still released here.
    return g_life.Unload([](const NvApiLibrary& library) {
        return library.unload != nullptr ? library.unload() : NVAPI_NO_IMPLEMENTATION;
    });
}

NvAPI_Status NvAPI_GetPhysicalGPUsFromDisplay(NvDisplayHandle display,
                                              NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                              NvU32* count) {
    if (handles == nullptr || count == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    *count = 0;
    const NvApiLibrary* nvapi = g_life.Active();
    if (nvapi == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (nvapi->getPhysicalGpusFromDisplay == nullptr)
        return NVAPI_NO_IMPLEMENTATION;
    NvU32 found = 0;
    const NvAPI_Status result = nvapi->getPhysicalGpusFromDisplay(display, handles, &found);
    *count = result == NVAPI_OK ? Zentho::NvApi::ClampGpuCount(found) : 0;
    return result;
}

NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle gpu, NvAPI_ShortString name) {
    if (name == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    name[0] = '\0';
    const NvApiLibrary* nvapi = g_life.Active();
    if (nvapi == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (nvapi->gpuGetFullName == nullptr)
        return NVAPI_NO_IMPLEMENTATION;
    // The driver's text may lack its terminator: it is written to a copy first.
    NvAPI_ShortString text = {};
    const NvAPI_Status result = nvapi->gpuGetFullName(gpu, text);
    if (result != NVAPI_OK)
        return result;
    CopyText(name, NVAPI_SHORT_STRING_MAX, text, sizeof(text));
    return NVAPI_OK;
}

NvAPI_Status NvAPI_GetDisplayDriverVersion(NvDisplayHandle display,
                                           NV_DISPLAY_DRIVER_VERSION* version) {
    const NvAPI_Status request = Zentho::NvApi::CheckDriverVersionRequest(version);
    if (request != NVAPI_OK)
        return request;
    const NvApiLibrary* nvapi = g_life.Active();
    if (nvapi == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (nvapi->getDisplayDriverVersion == nullptr)
        return NVAPI_NO_IMPLEMENTATION;
    NV_DISPLAY_DRIVER_VERSION answer = {};
    answer.version = NV_DISPLAY_DRIVER_VERSION_VER;
    const NvAPI_Status result = nvapi->getDisplayDriverVersion(display, &answer);
    if (result != NVAPI_OK)
        return result;
    Zentho::NvApi::FillDriverVersion(version, answer.drvVersion, answer.bldChangeListNum,
                                     answer.szBuildBranchString, sizeof(answer.szBuildBranchString),
                                     answer.szAdapterString, sizeof(answer.szAdapterString));
    return NVAPI_OK;
}

NvAPI_Status NvAPI_GPU_GetSystemType(NvPhysicalGpuHandle gpu, NV_SYSTEM_TYPE* type) {
    if (type == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    const NvApiLibrary* nvapi = g_life.Active();
    if (nvapi == nullptr)
        return NVAPI_API_NOT_INITIALIZED;
    if (nvapi->gpuGetSystemType == nullptr)
        return NVAPI_NO_IMPLEMENTATION;
    return nvapi->gpuGetSystemType(gpu, type);
}

NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text) {
    if (text == nullptr)
        return NVAPI_INVALID_ARGUMENT;
    // The driver's own text while it is loaded; this layer's otherwise, so that a failure
    // to load the driver still has one.
    const NvApiLibrary* nvapi = g_life.Active();
    if (nvapi != nullptr && nvapi->getErrorMessage != nullptr) {
        NvAPI_ShortString driverText = {};
        if (nvapi->getErrorMessage(status, driverText) == NVAPI_OK && driverText[0] != '\0') {
            CopyText(text, NVAPI_SHORT_STRING_MAX, driverText, sizeof(driverText));
            return NVAPI_OK;
        }
    }
    return Zentho::NvApi::StatusMessage(status, text);
}
