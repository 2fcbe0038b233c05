#pragma once

#if defined(_WIN32)
#if defined(ZENTHO_CONF_BUILD)
#define ZENTHO_CONF_API __declspec(dllexport)
#else
#define ZENTHO_CONF_API __declspec(dllimport)
#endif
#else
#define ZENTHO_CONF_API __attribute__((visibility("default")))
#endif
