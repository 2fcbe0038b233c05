#pragma once

#if defined(_WIN32)
#if defined(ZENTHO_FOUNDATION_BUILD)
#define ZENTHO_FOUNDATION_API __declspec(dllexport)
#else
#define ZENTHO_FOUNDATION_API __declspec(dllimport)
#endif
#else
#define ZENTHO_FOUNDATION_API __attribute__((visibility("default")))
#endif
