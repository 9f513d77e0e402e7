// A page stopped at once after it starts still ends: Ctrl-C the moment `serve --ui` is up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <RuntimeDir.h>
#include "page/ControlSurface.h"

namespace {

TEST(ControlSurfaceStop, AStopAtOnceAfterTheStartEnds) {
    const testsupport::ScopedRuntimeDir runtime;
    control::SurfaceOptions options;
    options.soundsFolder = runtime.path();
    options.recordingsFolder = runtime.path();
    for (int round = 0; round < 50; ++round) {
        auto ended = std::async(std::launch::async, [&] {
            control::ControlSurface page(options);
            page.stop();
        });
        if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A listener that never ends cannot be joined: report and leave.
            std::fprintf(stderr, "hang guard: the page did not end 20 s after its stop (round %d)\n", round);
            std::_Exit(1);
        }
        ended.get();
    }
}

}  // namespace
