/* miniaudio as velothrix.exe uses it: WASAPI alone, the device layer only. The same for its
   implementation (MiniaudioImpl.c) and every user, so that all see one layout of its types. */
#pragma once

#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_ENABLE_WASAPI
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_THREADING_PRIMITIVES_WARNING
#include <miniaudio.h>
