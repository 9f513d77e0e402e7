#include "PipeWait.h"

namespace win32 {

// A pipe name here has no folder to watch: the pause is the one asked for.
DWORD waitForPipeServer(LPCSTR /*pipeName*/, HANDLE wake, DWORD pauseMs) { return WaitForSingleObject(wake, pauseMs); }

}  // namespace win32
