// Whether the server a pipe client reached is one this process may talk to. On Windows a pipe
// name is global: another user of the machine may create it first, so a client asks for the
// owner of what it opened (the handle needs READ_CONTROL) and takes only this user, an owner
// that only a privileged creator can give, or a group its own token may assign as owner
// (isTrustedPipeOwner). On POSIX CreateFileA has already refused a foreign folder and a peer of
// another uid, so every pipe it opened is this user's.
#pragma once

#include <windows.h>

namespace win32 {

// Heap-free, lock-free and never waits (audio thread, link thread). False when the owner cannot
// be read.
bool pipeServerIsOwnUser(HANDLE pipe);

}  // namespace win32
