/* The one translation unit that holds miniaudio's implementation, compiled as the C it is. */
#define MINIAUDIO_IMPLEMENTATION
#include "live/MiniaudioConfig.h"
