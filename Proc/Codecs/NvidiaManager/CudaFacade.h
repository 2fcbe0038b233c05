#pragma once
// How the manager builds the CUDA facade it hands out, apart from the manager so that the
// facade can be tried over any function table.

#include <memory>

#include "Proc/Codecs/NvidiaManager/Cuda.h"

struct CudaFunctions;

namespace Zentho::Proc {

// A facade that forwards every ICuda operation to the entry point of `functions`, which
// it borrows and which must outlive it. Throws boost::wrapexcept<ProcException>, with the
// description "Cuda lb is not loaded yet" and the call stack, when `functions` is null.
std::unique_ptr<ICuda> MakeCudaFacade(CudaFunctions* functions);

}  // namespace Zentho::Proc
