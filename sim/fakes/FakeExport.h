#pragma once
// What every fake driver library needs to define its entry points.

#include <type_traits>

// An entry point of the driver: exported with C linkage (the exports map keeps only these).
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
// The fake's definition must have exactly the type that clients' loaders cast to.
#define SAME_TYPE(name, type) static_assert(std::is_same_v<decltype(name), type>, #name)
