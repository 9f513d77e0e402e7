// The control page: a small HTTP server on the loopback address that serves the page built
// into this program, streams the status to it (server-sent events) and takes its commands
// (POST). It drives serve through the control socket like any other command, so a change from
// the page and one from `velothrix set` travel the same way and each shows in the other.
//
// Every request must carry the run's random token in its path and name this server in its
// Host header; a request from any other origin is refused, as is a POST without an Origin.
#pragma once

#include <memory>
#include <string>

#include "serve/Serve.h"

namespace control {

struct SurfaceOptions {
    std::string soundsFolder;      // files the page may inject; empty: pagesystem::dataFolder("sounds")
    std::string recordingsFolder;  // where the page records; empty: pagesystem::dataFolder("recordings")
    int port = 0;                  // 0: the port of the last run when it is free, else any free one
};

class LiveFigures;

class ControlSurface {
public:
    // Binds 127.0.0.1 (the port asked for, or as SurfaceOptions::port says) and starts
    // serving with the token of the last run, kept in the runtime folder, so an open tab finds
    // the page again after a restart; throws std::runtime_error.
    explicit ControlSurface(const SurfaceOptions& options);
    ~ControlSurface();
    ControlSurface(const ControlSurface&) = delete;
    ControlSurface& operator=(const ControlSurface&) = delete;

    // http://127.0.0.1:PORT/TOKEN/
    std::string address() const;

    // Once the control side has started: keeps this address for the next run. Not before, so a
    // second serve that then finds the pipes taken leaves the running one's address alone.
    void keepAddress();

    // The live audio path the meters read (about 20 times a second); without one the output
    // meter follows the page's own recording. `live` must outlive this object or stop().
    // It also lists and chooses the microphone and plays the monitor.
    void setLiveFigures(LiveFigures* live);

    // any thread: opens the page in the user's browser unless one is open already.
    void comeForward();

    // Ends the streams and joins every thread; idempotent.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Opens `url` in the browser without putting it on any command line, where every local user
// could read its token: xdg-open (run directly, never through a shell, not waited for), on
// Windows the shell, gets the page opener, a file only this user can read that leads the
// browser on to `url`.
void openInBrowser(const std::string& url);
// Writes the page opener for `url` into the runtime folder (on Windows
// %LOCALAPPDATA%\Velothrix); returns its path.
std::string writePageOpener(const std::string& url);
inline constexpr char pageOpenerName[] = "velothrix-page.html";
// "PORT TOKEN" of the last page, in the runtime folder.
inline constexpr char pageAddressName[] = "velothrix-page-address";

// `velothrix ui`: asks the running serve for its page and opens it.
int runOpenPage();

// The control page for a ControlServer: started before it (so the window's thread never sees
// its hooks change), with the hooks that let `velothrix ui` and the editor reach it. Print and
// keep its address once the server has started.
std::unique_ptr<ControlSurface> startPage(const SurfaceOptions& options, ControlServer::Hooks& hooks);

}  // namespace control
