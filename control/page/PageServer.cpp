#include "page/PageServer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

namespace control {

namespace {

#ifdef _WIN32
// Winsock: a socket made non-blocking once (connectionStarts) stands for MSG_DONTWAIT, a
// socket write never raises a signal, and a peer's half-close shows as a hang-up.
constexpr int dontWait = 0;
constexpr int noSignal = 0;
constexpr short askPeerGone = 0;
constexpr short peerGone = POLLHUP;
constexpr int bothWays = SD_BOTH;
int pollSockets(pollfd* fds, unsigned long count, int timeoutMs) { return ::WSAPoll(fds, count, timeoutMs); }
bool interrupted() { return false; }
int ioLength(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1u << 30)); }
bool wouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void connectionStarts(socket_t sock) {
    u_long on = 1;
    ::ioctlsocket(sock, FIONBIO, &on);
}
void closeSocket(socket_t sock) { ::closesocket(sock); }
#else
constexpr int dontWait = MSG_DONTWAIT;
constexpr int noSignal = MSG_NOSIGNAL;
constexpr short askPeerGone = POLLRDHUP;
constexpr short peerGone = POLLRDHUP;
constexpr int bothWays = SHUT_RDWR;
int pollSockets(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
bool interrupted() { return errno == EINTR; }
std::size_t ioLength(std::size_t size) { return size; }
bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
void connectionStarts(socket_t) {}
void closeSocket(socket_t sock) { ::close(sock); }
#endif

// However slowly it comes, a request arrives whole within this, or its connection is ended.
constexpr auto requestLimit = std::chrono::seconds(5);
constexpr char busyAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The thread that refuses a connection runs httplib's task for it with this set.
thread_local bool refusing = false;
// The connection the current thread serves, for settle(), and whether it has been ended.
thread_local void* currentSlot = nullptr;
thread_local const std::atomic<bool>* currentEnded = nullptr;

int msUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// What the socket is ready for by the deadline, 0 when nothing (an ended connection is ready:
// its calls then fail).
short waitFor(socket_t sock, short events, std::chrono::steady_clock::time_point deadline) {
#ifdef _WIN32
    // A shutdown from another thread does not end a wait on Winsock: the wait looks in slices.
    constexpr int sliceMs = 50;
    for (;;) {
        pollfd p{sock, events, 0};
        const int left = msUntil(deadline);
        const int rc = pollSockets(&p, 1, std::min(left, sliceMs));
        if (rc > 0) return p.revents;
        if (rc < 0) return 0;
        if (currentEnded != nullptr && currentEnded->load()) return POLLHUP;
        if (left <= sliceMs) return 0;
    }
#else
    for (;;) {
        pollfd p{sock, events, 0};
        const int rc = pollSockets(&p, 1, msUntil(deadline));
        if (rc > 0) return p.revents;
        if (rc == 0 || !interrupted()) return 0;
    }
#endif
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &size)
                        : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
    if (rc != 0 || address.ss_family != AF_INET) return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in.sin_port);
}

}  // namespace

// httplib's view of one request on a connection: reads wait at most the read time-out, and
// until the request has settled, no later than its deadline.
class PageServer::Stream : public httplib::Stream {
public:
    Stream(socket_t socket, const Slot& owner, Clock::time_point requestDeadline, std::chrono::seconds readTimeout,
           std::chrono::seconds writeTimeout)
        : sock(socket), slot(owner), deadline(requestDeadline), readFor(readTimeout), writeFor(writeTimeout) {}

    bool is_readable() const override {
        auto until = Clock::now() + readFor;
        if (!slot.settled) until = std::min(until, deadline);
        return waitFor(sock, POLLIN, until) != 0;
    }
    // A page that has gone (its side closed) is not written to any more.
    bool is_writable() const override {
        const short ready = waitFor(sock, POLLOUT | askPeerGone, Clock::now() + writeFor);
        return (ready & POLLOUT) != 0 && (ready & (peerGone | POLLHUP | POLLERR)) == 0;
    }
    ssize_t read(char* data, size_t size) override {
        if (start == end) {
            if (!is_readable()) return -1;
            ssize_t n;
            do {
                n = ::recv(sock, buffer, ioLength(sizeof buffer), dontWait);
            } while (n < 0 && interrupted());
            if (n < 0 && wouldBlock()) return 0;
            if (n <= 0) return n;
            start = 0;
            end = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end - start);
        std::memcpy(data, buffer + start, n);
        start += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* data, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock, data, ioLength(size), noSignal | dontWait);
        } while (n < 0 && interrupted());
        if (n < 0 && wouldBlock()) return 0;
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock, false, ip, port); }
    socket_t socket() const override { return sock; }

private:
    socket_t sock;
    const Slot& slot;
    Clock::time_point deadline;
    std::chrono::seconds readFor, writeFor;
    // Requests are read a byte at a time: taken from the socket in blocks.
    char buffer[4096];
    std::size_t start = 0, end = 0;
};

// A fixed set of threads and a short queue in front of them (httplib's own pool queues every
// connection without bound).
class PageServer::Workers : public httplib::TaskQueue {
public:
    explicit Workers(PageServer& owner) : server(owner) {
        for (std::size_t i = 0; i < server.threadCount; ++i) threads.emplace_back([this] { work(); });
    }

    void enqueue(std::function<void()> task) override {
        std::function<void()> refused;
        {
            std::lock_guard lock(server.mutex);
            waiting.push_back(std::move(task));
            // A newcomer is usually a page that sends its request at once: it takes the place
            // of a connection that has not sent one yet rather than wait behind it.
            std::size_t room = idle + server.endedSlots;
            while (waiting.size() > room && server.endOldestUnsettled()) ++room;
            if (waiting.size() > server.threadCount) {
                refused = std::move(waiting.front());
                waiting.pop_front();
            }
        }
        wake.notify_one();
        if (refused) {
            refusing = true;
            refused();
            refusing = false;
        }
    }

    void shutdown() override {
        {
            std::lock_guard lock(server.mutex);
            stopping = true;
            server.endAll();
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(server.mutex);
                ++idle;
                wake.wait(lock, [this] { return stopping || !waiting.empty(); });
                --idle;
                if (waiting.empty()) return;
                task = std::move(waiting.front());
                waiting.pop_front();
            }
            task();
        }
    }

    PageServer& server;
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> waiting;
    std::size_t idle = 0;
    bool stopping = false;
    std::condition_variable wake;
};

PageServer::PageServer(std::size_t threads) : threadCount(threads) {
    new_task_queue = [this] { return new Workers(*this); };
#ifdef _WIN32
    // Winsock lets another program bind this port too unless it is held exclusively (httplib's
    // own options ask for reuse first, which then refuses the exclusive hold).
    set_socket_options([](socket_t sock) {
        BOOL on = TRUE;
        ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    });
#endif
}

void PageServer::settle() {
    if (currentSlot == nullptr) return;
    std::lock_guard lock(mutex);
    static_cast<Slot*>(currentSlot)->settled = true;
}

void PageServer::widenBacklog() {
    constexpr int backlog = 128;
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
}

bool PageServer::endOldestUnsettled() {
    Slot* oldest = nullptr;
    for (Slot& s : slots) {
        if (!s.settled && !s.ended && (oldest == nullptr || s.since < oldest->since)) oldest = &s;
    }
    if (oldest == nullptr) return false;
    oldest->ended = true;
    ++endedSlots;
    // Its thread notices at once and closes it; the descriptor stays open until then.
    ::shutdown(oldest->sock, bothWays);
    return true;
}

void PageServer::endAll() {
    for (Slot& s : slots) {
        if (s.ended) continue;
        s.ended = true;
        ++endedSlots;
        ::shutdown(s.sock, bothWays);
    }
}

bool PageServer::process_and_close_socket(socket_t sock) {
    if (refusing || svr_sock_ == INVALID_SOCKET) {
        connectionStarts(sock);
        [[maybe_unused]] const ssize_t n =
            ::send(sock, busyAnswer, ioLength(sizeof busyAnswer - 1), noSignal | dontWait);
        closeSocket(sock);
        return false;
    }
    std::list<Slot>::iterator slot;
    {
        std::lock_guard lock(mutex);
        slot = slots.emplace(slots.end());
        slot->sock = sock;
        slot->since = Clock::now();
    }
    currentSlot = &*slot;
    currentEnded = &slot->ended;
    connectionStarts(sock);
    serveConnection(*slot);
    currentSlot = nullptr;
    currentEnded = nullptr;
    {
        // Removed before it is closed: nothing shuts down a descriptor number reused since.
        std::lock_guard lock(mutex);
        if (slot->ended) --endedSlots;
        slots.erase(slot);
    }
    ::shutdown(sock, bothWays);
    closeSocket(sock);
    return true;
}

void PageServer::serveConnection(Slot& slot) {
    const auto readTimeout = std::chrono::seconds(read_timeout_sec_);
    const auto writeTimeout = std::chrono::seconds(write_timeout_sec_);
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        {
            std::lock_guard lock(mutex);
            if (slot.ended) return;
            slot.settled = false;
            slot.since = Clock::now();
        }
        // Idle between requests for the keep-alive time at most, then the request's own limit.
        if (waitFor(slot.sock, POLLIN, Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_)) == 0) return;
        Stream stream(slot.sock, slot, Clock::now() + requestLimit, readTimeout, writeTimeout);
        bool closed = false;
        if (!process_request(stream, left == 1, closed, nullptr) || closed) return;
    }
}

}  // namespace control
