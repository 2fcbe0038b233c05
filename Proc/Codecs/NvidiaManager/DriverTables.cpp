// The process-wide driver tables: nv-codec-headers' loaders run over one table per
// library, so that a reload releases the library an earlier load opened.

#include "Proc/Codecs/NvidiaManager/DriverTables.h"

namespace Zentho::Proc {
namespace {

CudaFunctions* g_cuda = nullptr;
CuvidFunctions* g_cuvid = nullptr;
NvencFunctions* g_nvenc = nullptr;

// Runs one loader over its process-wide table (which it frees first) and hands the
// result on; the loader leaves the table null when it fails.
template <typename Table>
bool Load(int (*load)(Table**, void*), Table*& processTable, Table*& table) {
    const bool loaded = load(&processTable, nullptr) == 0;
    table = processTable;
    return loaded;
}

}  // namespace

bool LoadCudaFunctions(CudaFunctions*& table) {
    return Load(cuda_load_functions, g_cuda, table);
}

bool LoadCuvidFunctions(CuvidFunctions*& table) {
    return Load(cuvid_load_functions, g_cuvid, table);
}

bool LoadNvencFunctions(NvencFunctions*& table) {
    return Load(nvenc_load_functions, g_nvenc, table);
}

}  // namespace Zentho::Proc
