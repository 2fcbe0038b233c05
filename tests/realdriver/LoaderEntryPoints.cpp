// nv-codec-headers' loaders run over a recording stand-in for dlopen and dlsym: every
// lookup answers with a dummy, so that each loader goes through all of its symbols, and
// the names are what this platform's build of the loaders really asks for.

#include "realdriver/LoaderEntryPoints.h"

namespace {

std::map<std::string, std::vector<std::string>>* g_names = nullptr;
std::string* g_library = nullptr;
int g_dummy = 0;

void* RecordLibrary(const char* name) {
    *g_library = name;
    (*g_names)[name];
    return &g_dummy;
}

void* RecordSymbol(const char* name) {
    (*g_names)[*g_library].push_back(name);
    return &g_dummy;
}

}  // namespace

#define FFNV_LIB_HANDLE void*
#define FFNV_LOAD_FUNC(path) RecordLibrary(path)
#define FFNV_SYM_FUNC(lib, sym) RecordSymbol(sym)
#define FFNV_FREE_FUNC(lib) ((void)(lib))
#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))

#include <ffnvcodec/dynlink_loader.h>

namespace Zentho::Test {

std::map<std::string, std::vector<std::string>> LoaderEntryPoints() {
    std::map<std::string, std::vector<std::string>> names;
    std::string library;
    g_names = &names;
    g_library = &library;
    CudaFunctions* cuda = nullptr;
    CuvidFunctions* cuvid = nullptr;
    NvencFunctions* nvenc = nullptr;
    cuda_load_functions(&cuda, nullptr);
    cuda_free_functions(&cuda);
    cuvid_load_functions(&cuvid, nullptr);
    cuvid_free_functions(&cuvid);
    nvenc_load_functions(&nvenc, nullptr);
    nvenc_free_functions(&nvenc);
    g_names = nullptr;
    g_library = nullptr;
    return names;
}

}  // namespace Zentho::Test
