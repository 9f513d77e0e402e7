// The control page's entry points where it is not linked in (the light Linux program, which
// hands `ui` and `serve --ui` to its companion first): each says so through livePartAbsent. No
// control page can be made there, so the page's other members are never reached.
#include <string>

#include "page/ControlSurface.h"
#include "cli/LivePart.h"

namespace control {

int runOpenPage() { livePartAbsent("`velothrix ui`"); }

struct ControlSurface::Impl {};

ControlSurface::ControlSurface(const SurfaceOptions&) { livePartAbsent("the control page (--ui)"); }
ControlSurface::~ControlSurface() = default;
std::string ControlSurface::address() const { return {}; }
void ControlSurface::keepAddress() {}
void ControlSurface::setLiveFigures(LiveFigures*) {}
void ControlSurface::comeForward() {}
void ControlSurface::stop() {}

std::unique_ptr<ControlSurface> startPage(const SurfaceOptions&, ControlServer::Hooks&) {
    livePartAbsent("the control page (--ui)");
}

}  // namespace control
