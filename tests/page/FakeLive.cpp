// serve with its control page and a live audio path of the test's own: two microphones to
// choose from and no monitor (the default answer, as a path that cannot play one gives). It
// takes serve's page options (--ui, --sounds DIR, --recordings DIR, --ui-port PORT) and prints
// the page's address as serve does.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "page/ControlSurface.h"
#include "process/StopSignal.h"
#include "serve/LiveFigures.h"
#include "serve/Serve.h"
#include "settings/UsageError.h"

namespace {

class FakeLive : public control::LiveFigures {
public:
    control::LiveSnapshot snapshot() const override {
        std::lock_guard lock(mutex);
        control::LiveSnapshot s;
        s.backend = "fake";
        s.state = "running";
        s.input = chosen.empty() ? "desk-mic" : chosen;
        s.sampleRateHz = 48000;
        s.channels = 1;
        s.inputLevel = {0.25f, 0.1f};
        s.outputLevel = {0.25f, 0.1f};
        return s;
    }
    std::vector<control::LiveInput> inputs() const override {
        std::lock_guard lock(mutex);
        return {{"desk-mic", "Desk microphone", true, chosen.empty() || chosen == "desk-mic"},
                {"headset", "USB headset", false, chosen == "headset"}};
    }
    void chooseInput(const std::string& name) override {
        if (!name.empty() && name != "desk-mic" && name != "headset") {
            throw control::UsageError("no microphone named '" + name + "'; there are: desk-mic, headset");
        }
        std::lock_guard lock(mutex);
        chosen = name;
    }

private:
    mutable std::mutex mutex;
    std::string chosen;
};

}  // namespace

int main(int argc, char** argv) {
    control::SurfaceOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--sounds") == 0)
            options.soundsFolder = argv[++i];
        else if (std::strcmp(argv[i], "--recordings") == 0)
            options.recordingsFolder = argv[++i];
        else if (std::strcmp(argv[i], "--ui-port") == 0)
            options.port = std::stoi(argv[++i]);
    }
    try {
        const int stopFd = control::stopSignalFd();
        FakeLive live;
        control::ControlServer::Hooks hooks;
        hooks.live = &live;
        std::unique_ptr<control::ControlSurface> page = control::startPage(options, hooks);
        page->setLiveFigures(&live);
        control::ControlServer server(control::Settings{}, std::move(hooks));
        server.start();
        std::printf("velothrix: control page at %s\n", page->address().c_str());
        std::fflush(stdout);
        server.run(stopFd);
        page->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake live: %s\n", e.what());
        return 1;
    }
    return 0;
}
