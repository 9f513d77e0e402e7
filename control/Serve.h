// `velothrix serve`: the long-running control application. It owns both pipes, the presence
// socket of its window class and a control socket, all in the user's protected runtime folder,
// and drives every plug-in instance that connects.
#pragma once

#include "Settings.h"

namespace control {

struct ServeOptions {
    SettingsPatch settings;
};

// Runs until SIGINT or SIGTERM; removes its sockets on the way out.
int runServe(const ServeOptions& options);

}  // namespace control
