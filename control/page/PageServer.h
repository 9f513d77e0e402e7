// The control page's HTTP server with its connections bounded: a fixed number of threads each
// serves one connection, a few more wait, and the rest are answered 503 and closed at once, so
// the page never holds more than a few dozen descriptors whoever connects. A connection must
// send its request whole within a few seconds however slowly it trickles; until it has, a
// newcomer that finds no free thread takes the place of the oldest such one. A request that has
// arrived (an open page's event stream, a command) keeps its thread until it is answered.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace control {

class PageServer : public httplib::Server {
public:
    // `threads`: connections served at once; as many again may wait for one.
    explicit PageServer(std::size_t threads);

    // On a handler's thread: its connection's request has arrived whole.
    void settle();
    // After binding: connections the system may hold before they are accepted (httplib asks for
    // 5, and a burst of connections past that makes a page's own wait a second or more).
    void widenBacklog();

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        socket_t sock = INVALID_SOCKET;
        Clock::time_point since;
        bool settled = false;
        // Shut down to make room, or for the server's stop; read without the lock by its own
        // connection's waits.
        std::atomic<bool> ended{false};
    };
    class Workers;
    class Stream;
    friend class Workers;

    bool process_and_close_socket(socket_t sock) override;
    void serveConnection(Slot& slot);
    // Under `mutex`: shuts down the oldest connection that has not sent its request; false when
    // none has.
    bool endOldestUnsettled();
    void endAll();

    const std::size_t threadCount;
    std::mutex mutex;  // guards the slots and the workers' queue
    std::list<Slot> slots;
    std::size_t endedSlots = 0;
};

}  // namespace control
