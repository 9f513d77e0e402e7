// The pause of a pipe client whose open found no server, before it tries again.
//
// On Windows it is the plain wait the caller asks for. On POSIX a server is a socket in the
// runtime folder, and while the pipe's socket is missing no open can succeed: the pause then
// lasts until an entry appears in the folder (or, while the folder is missing, the folder
// appears), or until a safety time of a few seconds has passed. Idle clients then cost next to
// nothing, a new server is found as soon as it appears, and a server sees the same opens either
// way, since the ones left out could only have failed. One watch per process serves every
// waiting thread; it runs only while some thread waits, so nothing of it outlives the last one.
#pragma once

#include <windows.h>

namespace win32 {

// link thread. WAIT_OBJECT_0 when `wake` is set (an auto-reset event is reset); WAIT_TIMEOUT when
// the pause is over: after pauseMs, or where the platform watches for the server, once an entry
// that may be it has appeared or the safety time has passed; WAIT_FAILED for a handle that is no
// event. The caller looks for the server again after either of the first two.
DWORD waitForPipeServer(LPCSTR pipeName, HANDLE wake, DWORD pauseMs);

}  // namespace win32
