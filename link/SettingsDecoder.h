// The settings decoder: turns one settings message into engine fields.
#pragma once

#include <windows.h>

class MinimalAPO;

// link thread: body points at the frame body (byte 0 is the kind byte, the effect id) and
// length is the frame length. Reads no byte at or beyond length; a length below 1 changes
// nothing. Takes no lock: every field is a relaxed atomic that the audio thread reads whole.
void applySettings(MinimalAPO& engine, const BYTE* body, INT32 length);
