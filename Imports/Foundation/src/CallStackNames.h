#pragma once
/* The one entry point of the call-stack naming module, which the foundation library
 * loads the first time it writes a stack (CallStackNames.cpp). A C interface: the module
 * is found and called at run time. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the function `address` lies in and its source file (empty when unknown, always
 * terminated) and line (0 when unknown). */
typedef void (*ZenthoNameFrameFn)(const void* address, char* name, size_t nameCapacity, char* file,
                                  size_t fileCapacity, unsigned* line);

#define kZenthoNameFrameSymbol "ZenthoNameFrame"

#ifdef __cplusplus
}
#endif
