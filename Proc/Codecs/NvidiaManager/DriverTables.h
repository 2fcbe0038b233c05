#pragma once
// The one way in to nv-codec-headers' run-time loaders. Include this, never
// <ffnvcodec/dynlink_loader.h> itself: the loaders must stay silent (the manager logs
// for itself), and their configuration macros must be the same in every file.

#define FFNV_LOG_FUNC(logctx, msg, ...) ((void)(logctx))
#define FFNV_DEBUG_LOG_FUNC(logctx, msg, ...) ((void)(logctx))

#include <ffnvcodec/dynlink_loader.h>
