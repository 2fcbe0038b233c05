#pragma once
// The faults a guarded call can raise on this platform, raised for real (FaultsLinux.cpp
// and its Windows twin), and how the fault guard's report must describe each.

#include <string>
#include <vector>

namespace Zentho::Test {

struct Fault {
    const char* name;
    void (*raise)();
    const char* kind;    // what the report's kind starts with
    bool inThisProgram;  // the faulting instruction is `raise`'s own, not a system library's
};

// Every fault the guard contains here; the first is AccessFault.
const std::vector<Fault>& PlatformFaults();

// A read of memory the process may not touch: the fault of every platform.
void AccessFault();

// The program's file name, as a report names its module ("FaultGuardTest",
// "FaultGuardTest.exe").
std::string ProgramModule();

}  // namespace Zentho::Test
