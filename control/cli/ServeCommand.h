// `velothrix serve`: the control server of serve/, with the control page when asked, until a
// stop signal.
#pragma once

#include "page/ControlSurface.h"
#include "settings/Settings.h"

namespace control {

struct ServeOptions {
    Settings settings;  // in force from the start
    bool page = false;  // serve the control page (--ui)
    SurfaceOptions surface;
};

// Runs until SIGINT or SIGTERM; removes its sockets on the way out.
int runServe(const ServeOptions& options);

}  // namespace control
