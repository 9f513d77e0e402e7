// The live part of the application: `live`, `ui` and the control page (`serve --ui`), the
// commands that need PipeWire, JACK and the page's HTTP server. On Linux `velothrix` is built
// without it, so that every other command starts without loading those libraries (measured:
// 11 ms to start with them, 4.5 ms without, most of a short render's fixed cost); its companion
// `velothrix-live`, the same program with the live part linked in, runs those commands.
#pragma once

#include <string>

namespace control {

// Called for a command that needs the live part as soon as it is parsed, before it has done
// anything. Returns where the live part is linked in (or stood in for, on Windows); the light
// program replaces itself with the companion, with the same argv, and throws
// std::runtime_error when it cannot. `command` names the command in that error.
void reachLivePart(const char* command, char** argv);

// Where the live part is not linked in, its entry points (LivePartAbsent.cpp) end here: `what`
// names the command or option that needs it.
[[noreturn]] void livePartAbsent(const std::string& what);

}  // namespace control
