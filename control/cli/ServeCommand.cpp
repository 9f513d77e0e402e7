#include "cli/ServeCommand.h"

#include <cstdio>
#include <memory>

#include "process/StopSignal.h"
#include "serve/Serve.h"

namespace control {

int runServe(const ServeOptions& options) {
    const int stopFd = stopSignalFd();
    ControlServer::Hooks hooks;
    // Declared before the server, so it outlives the window thread that may call it.
    std::unique_ptr<ControlSurface> page;
    if (options.page) page = startPage(options.surface, hooks);
    ControlServer server(options.settings, std::move(hooks));
    server.start();
    if (page) {
        page->keepAddress();
        std::printf("velothrix: control page at %s\n", page->address().c_str());
        std::fflush(stdout);
    }
    server.run(stopFd);
    if (page) page->stop();
    std::printf("velothrix: stopped\n");
    return 0;
}

}  // namespace control
