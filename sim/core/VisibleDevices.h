#pragma once
// CUDA_VISIBLE_DEVICES as the driver reads it when cuInit runs.

#include <optional>
#include <string>
#include <vector>

namespace GpuSim {

// The GPUs (indices below `count`) that `value` makes visible, in the order they become
// CUDA ordinals 0, 1, ...: every GPU when the variable is unset; otherwise the value's
// comma-separated ordinals, spaces around each allowed, up to the first entry that is not
// one (not a number, out of range, or listed before), which ends the list. An empty value
// hides every GPU.
std::vector<int> VisibleDevices(const std::optional<std::string>& value, int count);

}  // namespace GpuSim
