// The commands and options that need the Linux audio servers or the control page, as the
// Windows program answers them: a usage error that says so. No control page can be made there,
// so the page's other members are never reached.
#include "ControlSurface.h"
#include "Live.h"
#include "LivePart.h"
#include "Settings.h"

namespace control {

namespace {

[[noreturn]] void unavailable(const char* what) {
    throw UsageError(std::string(what) +
                     " is not available on Windows (it needs PipeWire or JACK, or the control "
                     "page); use `velothrix serve` with `velothrix set`, `status`, `inject` "
                     "and `record`");
}

}  // namespace

// One program on Windows: the stand-ins below answer these commands.
void reachLivePart(const char*, char**) {}

int runLive(const LiveOptions&) { unavailable("`velothrix live`"); }

int runOpenPage() { unavailable("`velothrix ui`"); }

struct ControlSurface::Impl {};

ControlSurface::ControlSurface(const SurfaceOptions&) { unavailable("the control page (--ui)"); }
ControlSurface::~ControlSurface() = default;
std::string ControlSurface::address() const { return {}; }
void ControlSurface::setLiveFigures(const LiveFigures*) {}
void ControlSurface::comeForward() {}
void ControlSurface::stop() {}

}  // namespace control
