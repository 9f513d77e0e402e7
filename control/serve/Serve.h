// `velothrix serve`: the long-running control application. It owns both pipes, the presence
// socket of its window class and a control socket, all in the user's protected runtime folder,
// and drives every plug-in instance that connects.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "settings/Settings.h"

namespace control {

class LiveFigures;

// The control side of `serve` for use inside another command (`live` hosts its plug-in
// instances in the same process): the pipes, the window and the control socket, served by one
// loop on the thread that calls run().
class ControlServer {
public:
    struct Hooks {
        const LiveFigures* live = nullptr;                // adds the live figures to `status`
        std::function<void(const Settings&)> onSettings;  // after every change, on the loop's thread
        std::string pageUrl;                              // the control page's address, for `velothrix ui`
        std::function<void()> onComeForward;              // the editor's request, on the window's thread
        // Where the audio passes through this process: `record` takes what leaves it from
        // here (switched on and off with setRecordTap, drained by readRecordTap, mono).
        std::function<void(bool)> setRecordTap;
        std::function<std::size_t(float*, std::size_t)> readRecordTap;
    };
    ControlServer(const Settings& initial, Hooks hooks);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens; throws std::runtime_error when another control application serves this user.
    void start();
    // Serves until `stopFd` becomes readable.
    void run(int stopFd);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace control
