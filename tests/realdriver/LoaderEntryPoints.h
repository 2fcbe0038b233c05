#pragma once
// The entry points nv-codec-headers' loaders resolve, as the loaders themselves name them.

#include <map>
#include <string>
#include <vector>

namespace Zentho::Test {

// Library name (as the loader opens it, "libcuda.so.1") -> every symbol its loader looks
// up, required and optional, in the loader's order.
std::map<std::string, std::vector<std::string>> LoaderEntryPoints();

}  // namespace Zentho::Test
