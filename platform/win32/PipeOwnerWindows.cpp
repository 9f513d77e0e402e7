/*
 * Answers the ownership check by comparing the pipe's owner SID with the process token's user SID.
 */
#include "PipeOwner.h"

#include "PipeSecurity.h"

namespace win32 {

bool pipeServerIsOwnUser(HANDLE pipe) { return pipeOwnedByThisUser(pipe); }

}  // namespace win32
