#pragma once
// What a header of the manager needs of the driver's API: its types (nv-codec-headers'
// plain declarations) and the names of the loaders' tables. The tables and the loaders,
// with their platform headers, are DriverTables.h's, for implementation files only.

#include <ffnvcodec/dynlink_cuda.h>

struct CudaFunctions;
struct CuvidFunctions;
struct NvencFunctions;
