#pragma once
// Runs one call under a guard that turns a hardware fault inside it (segmentation fault,
// bus error, illegal instruction, arithmetic fault, abort) into a return value instead
// of the end of the process. Faults on other threads, and outside the guarded call, go
// to whatever handlers were installed before, so that a host's crash reporter still sees
// them. The guard's handlers are in place only while a guarded call runs.
//
// On Linux an abort() inside the call is caught like the faults (SIGABRT). On Windows it
// is not: the C runtime's abort() raises no structured exception and ends the process.

#include <functional>
#include <string>
#include <vector>

namespace Zentho::Proc {

// Where and how a guarded call faulted, taken when the fault was raised, before the
// call's frames were abandoned: afterwards a stack would start at the guard and never
// name the driver.
struct FaultReport {
    const void* address = nullptr;    // the faulting instruction
    std::string kind;                 // "SIGSEGV", "0xC0000005 access violation reading 0x0"
    std::vector<const void*> frames;  // innermost first, from `address` on; capped
};

// True when `call` returned normally, false when it faulted; then `report`, when given,
// says where. An exception that `call` throws passes through, after the guard has been
// taken down. After a fault the call's stack frames are abandoned (no destructors run),
// so guard only calls into foreign C code. Guarded calls may run on several threads at
// once and may nest.
bool RunGuarded(const std::function<void()>& call, FaultReport* report = nullptr);

// "nvapi64.dll+0x1a2b, 0xC0000005 access violation reading 0x0; #0 ...; #1 ...": the
// faulting module and offset, what happened, then the frames.
std::string DescribeFault(const FaultReport& report);

}  // namespace Zentho::Proc
