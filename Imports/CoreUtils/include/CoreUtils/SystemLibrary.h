#pragma once
// Windows only: a system library loaded from the system folder and nowhere else.

#include <windows.h>

namespace Zentho::Core::Utils {

// `name` ("nvcuda.dll") loaded by its full path in the system folder (GetSystemDirectoryW),
// its own dependencies looked for there too; null when it cannot be loaded. By its full
// path, because a bare name, even restricted to System32, is answered with any module of
// that base name already in the process, wherever the host loaded it from.
HMODULE LoadSystemLibrary(const char* name);

}  // namespace Zentho::Core::Utils
