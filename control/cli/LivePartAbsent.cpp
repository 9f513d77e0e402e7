// The live part's entry points where it is not linked in: each says so through livePartAbsent,
// which the program defines (the light Linux program, the Windows program). No control page
// can be made there, so the page's other members are never reached.
#include <string>

#include "page/ControlSurface.h"
#include "live/Live.h"
#include "cli/LivePart.h"

namespace control {

#ifndef _WIN32
// The Windows program has live's audio (WASAPI) linked in, without the page.
int runLive(const LiveOptions&) { livePartAbsent("`velothrix live`"); }
int runDevices(const std::string&) { livePartAbsent("`velothrix devices`"); }
#endif

int runOpenPage() { livePartAbsent("`velothrix ui`"); }

struct ControlSurface::Impl {};

ControlSurface::ControlSurface(const SurfaceOptions&) { livePartAbsent("the control page (--ui)"); }
ControlSurface::~ControlSurface() = default;
std::string ControlSurface::address() const { return {}; }
void ControlSurface::setLiveFigures(const LiveFigures*) {}
void ControlSurface::comeForward() {}
void ControlSurface::stop() {}

std::unique_ptr<ControlSurface> startPage(const SurfaceOptions&, ControlServer::Hooks&) {
    livePartAbsent("the control page (--ui)");
}

}  // namespace control
