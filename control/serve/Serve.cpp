#include "serve/Serve.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "serve/Calibration.h"
#include "transport/ControlProtocol.h"
#include "transport/LinkFrames.h"
#include "serve/LiveFigures.h"
#include "transport/LocalSocket.h"
#include "PresenceWindow.h"
#include "process/StopSignal.h"
#include "sound/Resample.h"
#include "settings/SettingsJson.h"
#include "WindowContract.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// Injected audio runs this far ahead of real time: enough to ride out scheduling jitter, and
// well inside the plug-in's 533 ms store (102400 bytes at 48 kHz), which empties itself when
// it would overflow.
constexpr double injectLeadSeconds = 0.2;
constexpr std::size_t injectChunkSamples = 480;
constexpr std::size_t maxInjectSamples = 48000 * 60 * 30;
constexpr std::size_t maxClientQueueBytes = 32u << 20;
// A plug-in announces within a millisecond of connecting; one that has not after this long
// announced down a dead serve's write pipe and must connect again (its half-second pause
// follows), so the bound is kept short: it decides how soon a restarted serve lists it. Ending
// a connection that was only slow costs that instance one reconnection; the bound leaves room
// for a plug-in on a loaded machine (or under a sanitizer) so that it never keeps missing it.
// The plug-in's pauses end on a 100 ms grid: a connection ended within about 40 ms of its start
// is retried at the next half-second mark, a later one a tenth of a second after that.
constexpr auto unannouncedLimit = std::chrono::milliseconds(25);
// Reads of one client per turn of the loop, so that a flooding client cannot hold the loop.
constexpr int clientReadsPerTurn = 4;
constexpr int liveTap = -1;  // Client::recordWrite of a recording taken from the live output

constexpr const char* windowClassName = wire::window::className;

struct ReadConn {  // us to the plug-in
    int id = 0;
    Fd fd;
    Clock::time_point acceptedAt;
    std::deque<Bytes> queue;  // whole frames waiting for the plug-in to drain what it has
    int pairedWrite = 0;
};

struct WriteConn {  // the plug-in to us
    int id = 0;
    Fd fd;
    IncomingFrames incoming;
    std::optional<AnnouncedFormat> format;
    int pairedRead = 0;
    std::uint64_t framesStreamed = 0;
};

struct InjectJob {
    std::vector<float> source;  // mono, at sourceRateHz
    int sourceRateHz = 0;
    std::map<int, std::vector<float>> perRate;  // resampled once per announced rate
    std::map<int, std::size_t> sentPerRead;     // read connection id -> samples sent
    Clock::time_point start;
    bool started = false;
};

struct Client {
    int id = 0;
    Fd fd;
    protocol::MessageReader reader;
    std::deque<std::vector<std::uint8_t>> out;
    std::size_t sentOfFront = 0;
    std::size_t queuedBytes = 0;
    std::unique_ptr<InjectJob> inject;  // while receiving or playing
    bool receivingInject = false;
    int recordWrite = 0;           // write connection id being recorded (liveTap: the live output), 0 when none
    std::uint64_t recordLeft = 0;  // frames still wanted, 0 with recordUntilGone
    bool recordUntilGone = false;
    bool watching = false;                            // sent the status as JSON whenever it changes
    std::optional<Clock::time_point> calibrateUntil;  // while measuring the room's noise
    Clock::time_point nextCalibrationSample;
    std::vector<float> calibrationPeaks;
    int calibrationMs = 0;
    bool closing = false;
    std::size_t ignoredBytes = 0;  // received while closing
};

class Server {
public:
    Server(const Settings& initial, ControlServer::Hooks serverHooks)
        : settings(initial), hooks(std::move(serverHooks)) {}

    void start();
    void run(int stopFd);

private:
    void acceptReadConns();
    void acceptWriteConns();
    void acceptClients();
    void readWriteConn(WriteConn& w);
    void onFormat(WriteConn& w);
    void readClient(Client& c);
    void handleMessage(Client& c, const protocol::Message& m);
    void setSettings(Client& c, const protocol::Message& m);
    void toggleBypass(Client& c);
    void answerPage(Client& c);
    void beginCalibration(Client& c, const protocol::Message& m);
    void beginInjection(Client& c, const protocol::Message& m);
    void takeInjectedAudio(Client& c, const protocol::Message& m);
    void startInjection(Client& c);
    void startRecording(Client& c, const protocol::Message& m);
    // Answers a failure and ends the client once the answer has left.
    static void refuse(Client& c, const std::string& text) {
        sendToClient(c, protocol::failure, text);
        c.closing = true;
    }
    void pumpInjection(Client& c);
    void forwardRecorded(Client& c, const float* samples, std::size_t count, unsigned channels);
    void pumpLiveTap();
    void flushReadConns();
    void flushClient(Client& c);
    void broadcastSettings();
    void updateExchange();
    std::string statusText() const;
    // Watchers are sent the state when it changes: the live figures, which change with every
    // metering window, are only in the answer to a query.
    std::string statusJson(bool withLive = false) const;
    void updateWatchers();
    void pumpCalibration(Client& c);
    static void queue(Client& c, std::vector<std::uint8_t> message) {
        c.queuedBytes += message.size();
        c.out.push_back(std::move(message));
    }
    static void sendToClient(Client& c, std::uint8_t type, const std::string& text) {
        queue(c, protocol::encode(type, text));
    }
    int rateFor(const ReadConn& r) const;
    bool refuseAtLimit(Listener& listener);

    Fd spare{reserveDescriptor()};
    bool warnedAtLimit = false;
    Settings settings;
    ControlServer::Hooks hooks;
    Listener readPipe, writePipe, control;
    win32::PresenceWindow presence;
    std::vector<ReadConn> reads;
    std::vector<WriteConn> writes;
    std::vector<Client> clients;
    int nextId = 1;
    bool tapOn = false;
    std::string lastWatchedState;
};

void Server::start() {
    std::string error;
    // The control socket goes first: it is how a second serve learns that one is live, and a
    // dead serve's stale sockets are replaced because nobody listens on them.
    const auto controlResult = control.listen(protocol::socketName, error);
    if (controlResult == Listener::Result::alreadyServed) {
        throw std::runtime_error("another `velothrix serve` is running (" + runtimeFolder() + "); stop it first");
    }
    if (controlResult != Listener::Result::ok) throw std::runtime_error(error);
    // The pipe the plug-in writes to goes before the one it reads: an instance that is waiting
    // connects the moment its read pipe appears and announces itself on the other at once.
    for (Listener* l : {&writePipe, &readPipe}) {
        const char* name = l == &readPipe ? wire::readPipeName : wire::writePipeName;
        const auto r = l->listen(name, error);
        if (r == Listener::Result::alreadyServed) {
            throw std::runtime_error("another control application serves the plug-in pipes (" + runtimeFolder() +
                                     "); stop it first");
        }
        if (r != Listener::Result::ok) throw std::runtime_error(error);
    }
    // The window the plug-in's editor looks for. Its handler runs on the window's own thread
    // and only prints and calls the page's hook, which needs nothing of the loop's state.
    DWORD windowError = 0;
    const std::string controlPath = control.path();
    if (!presence.open(
            windowClassName,
            [this, controlPath](const win32::PresenceRecord& record) {
                if (record.kind == win32::PresenceRecord::closeRequested) {
                    requestStop();
                    return;
                }
                const bool editorMessage = record.kind == win32::PresenceRecord::postedMessage &&
                                           record.message == wire::window::editorMessage &&
                                           record.wParam == wire::window::editorWParam &&
                                           record.lParam == wire::window::editorLParam;
                if (record.kind == win32::PresenceRecord::postedMessage && !editorMessage) return;
                const char* why = editorMessage ? "the plug-in's editor was opened" : "asked to come forward";
                if (hooks.onComeForward) {
                    hooks.onComeForward();
                    // The address is printed once, at the start; this line may end up in a log.
                    std::printf("velothrix: %s: showing the control page\n", why);
                } else {
                    std::printf(
                        "velothrix: %s: the control surface is this program: change the settings with "
                        "`velothrix set ...` (see `velothrix set --help`), show them with `velothrix status`; "
                        "control socket %s\n",
                        why, controlPath.c_str());
                    presence.bringForward();
                }
                std::fflush(stdout);
            },
            windowError)) {
        throw std::runtime_error(windowError == ERROR_ALREADY_EXISTS
                                     ? "another control application owns the window " + std::string(windowClassName)
                                     : "cannot open the window " + std::string(windowClassName) + ": " +
                                           errorInWords(windowError));
    }
}

int Server::rateFor(const ReadConn& r) const {
    for (const auto& w : writes) {
        if (w.id == r.pairedWrite && w.format) return static_cast<int>(w.format->sampleRateHz);
    }
    for (const auto& w : writes) {
        if (w.format) return static_cast<int>(w.format->sampleRateHz);
    }
    return 48000;
}

// At the descriptor limit a pending connection stays pending and keeps its listener readable:
// it is taken with the descriptor held in reserve for this and closed at once, so the loop
// goes back to sleep instead of spinning.
bool Server::refuseAtLimit(Listener& listener) {
    if (!atDescriptorLimit()) return false;
    spare.reset();
    Fd refused = listener.accept(0);
    refused.reset();
    spare = reserveDescriptor();
    if (!warnedAtLimit) {
        std::fprintf(stderr, "velothrix: too many open files: refusing new connections until some close\n");
        warnedAtLimit = true;
    }
    return true;
}

void Server::acceptReadConns() {
    for (;;) {
        errno = 0;
        Fd fd = readPipe.accept(0);
        if (!fd.valid()) {
            if (refuseAtLimit(readPipe)) continue;
            return;
        }
        ReadConn r;
        r.id = nextId++;
        r.fd = std::move(fd);
        r.acceptedAt = Clock::now();
        // Before any announcement: an instance that reconnects after a restart of serve has its
        // settings at once, even while it still has to announce itself.
        r.queue.push_back(settingsFrame(settings));
        reads.push_back(std::move(r));
    }
}

void Server::acceptWriteConns() {
    for (;;) {
        errno = 0;
        Fd fd = writePipe.accept(0);
        if (!fd.valid()) {
            if (refuseAtLimit(writePipe)) continue;
            return;
        }
        WriteConn w;
        w.id = nextId++;
        w.fd = std::move(fd);
        writes.push_back(std::move(w));
    }
}

void Server::acceptClients() {
    for (;;) {
        errno = 0;
        Fd fd = control.accept(0);
        if (!fd.valid()) {
            if (refuseAtLimit(control)) continue;
            return;
        }
        Client c;
        c.id = nextId++;
        c.fd = std::move(fd);
        clients.push_back(std::move(c));
    }
}

void Server::onFormat(WriteConn& w) {
    // A plug-in opens its read pipe, then (when it has none) its write pipe, then announces:
    // the oldest read connection without a partner is the announcing instance's.
    const bool partnerLive = std::any_of(
        reads.begin(), reads.end(), [&](const ReadConn& r) { return r.id == w.pairedRead && r.pairedWrite == w.id; });
    if (!partnerLive) {
        w.pairedRead = 0;
        for (auto& r : reads) {
            if (r.pairedWrite == 0) {
                r.pairedWrite = w.id;
                w.pairedRead = r.id;
                break;
            }
        }
    }
    for (auto& r : reads) {
        if (r.id == w.pairedRead) r.queue.push_back(settingsFrame(settings));
    }
}

void Server::readWriteConn(WriteConn& w) {
    std::uint8_t buffer[32768];
    for (;;) {
        std::size_t got = 0;
        const IoResult r = readSome(w.fd.get(), buffer, sizeof buffer, got, 0);
        if (r == IoResult::timedOut) break;
        if (r != IoResult::ok) {
            w.fd.reset();
            break;
        }
        w.incoming.feed({buffer, got});
    }
    IncomingFrames::Frame frame;
    while (w.incoming.next(frame)) {
        if (frame.kind == IncomingFrames::Frame::Kind::Format) {
            if (!w.format || !(*w.format == frame.format)) {
                std::printf("velothrix: plug-in instance connected: %u Hz, %u channel(s), %u bits\n",
                            frame.format.sampleRateHz, frame.format.channels, frame.format.bitsPerSample);
                std::fflush(stdout);
            }
            w.format = frame.format;
            onFormat(w);
        } else if (frame.kind == IncomingFrames::Frame::Kind::Audio) {
            const unsigned ch = w.format && w.format->channels > 0 ? w.format->channels : 1;
            std::uint64_t framesIn = frame.samples.size() / ch;
            w.framesStreamed += framesIn;
            for (auto& c : clients) {
                if (c.recordWrite == w.id && !c.closing)
                    forwardRecorded(c, frame.samples.data(), frame.samples.size(), ch);
            }
        }
    }
}

void Server::forwardRecorded(Client& c, const float* samples, std::size_t count, unsigned ch) {
    std::size_t take = count;
    if (!c.recordUntilGone) {
        take = static_cast<std::size_t>(std::min<std::uint64_t>(count / ch, c.recordLeft)) * ch;
        c.recordLeft -= take / ch;
    }
    for (std::size_t i = 0; i < take;) {
        const std::size_t n = std::min<std::size_t>(take - i, protocol::maxPayloadBytes / 4);
        queue(c, protocol::encode(protocol::injectAudio, samples + i, n * 4));
        i += n;
    }
    if (!c.recordUntilGone && c.recordLeft == 0) {
        sendToClient(c, protocol::done, "recorded");
        c.recordWrite = 0;
        c.closing = true;
    }
}

void Server::pumpLiveTap() {
    if (!hooks.readRecordTap) return;
    const bool wanted =
        std::any_of(clients.begin(), clients.end(), [](const Client& c) { return c.recordWrite == liveTap; });
    if (wanted != tapOn) {
        tapOn = wanted;
        hooks.setRecordTap(wanted);
    }
    if (!wanted) return;
    float samples[4096];
    while (const std::size_t n = hooks.readRecordTap(samples, std::size(samples))) {
        for (auto& c : clients) {
            if (c.recordWrite == liveTap && !c.closing) forwardRecorded(c, samples, n, 1);
        }
    }
}

void Server::broadcastSettings() {
    for (auto& r : reads) r.queue.push_back(settingsFrame(settings));
    if (hooks.onSettings) hooks.onSettings(settings);
}

void Server::updateExchange() {
    const bool wanted = std::any_of(clients.begin(), clients.end(), [](const Client& c) { return c.recordWrite > 0; });
    if (wanted != settings.audioExchange) {
        settings.audioExchange = wanted;
        broadcastSettings();
    }
}

std::string Server::statusText() const {
    std::ostringstream out;
    out << "runtime folder " << runtimeFolder() << '\n';
    int live = 0;
    for (const auto& w : writes) {
        if (w.format) ++live;
    }
    out << live << " plug-in instance(s)\n";
    int n = 0;
    for (const auto& w : writes) {
        if (!w.format) continue;
        out << "  " << ++n << ": " << w.format->sampleRateHz << " Hz, " << w.format->channels << " channel(s), "
            << w.format->bitsPerSample << " bits\n";
    }
    out << "settings\n" << describeSettings(settings);
    if (hooks.live != nullptr) out << describeLive(hooks.live->snapshot(), settings);
    return out.str();
}

std::string Server::statusJson(bool withLive) const {
    nlohmann::json instances = nlohmann::json::array();
    for (const auto& w : writes) {
        if (!w.format) continue;
        instances.push_back({{"number", instances.size() + 1},
                             {"sampleRateHz", w.format->sampleRateHz},
                             {"channels", w.format->channels},
                             {"bitsPerSample", w.format->bitsPerSample}});
    }
    nlohmann::json status{{"runtimeFolder", runtimeFolder()},
                          {"instances", instances},
                          {"settings", settingsToJson(settings)},
                          {"recording", settings.audioExchange}};
    if (withLive && hooks.live != nullptr) status["live"] = liveToJson(hooks.live->snapshot(), settings);
    return status.dump();
}

void Server::pumpCalibration(Client& c) {
    // The live figures' levels cover their last metering window; one sample per window.
    constexpr auto window = std::chrono::milliseconds(50);
    const auto now = Clock::now();
    if (now >= c.nextCalibrationSample) {
        const LiveSnapshot live = hooks.live->snapshot();
        if (live.state != "running") {
            c.calibrateUntil.reset();
            return refuse(c, "the live input is not running (" + live.state + "); nothing to measure");
        }
        c.calibrationPeaks.push_back(live.inputLevel.peak);
        c.nextCalibrationSample += window;
    }
    if (now < *c.calibrateUntil) return;
    c.calibrateUntil.reset();
    c.closing = true;
    const GateCalibration result = calibrateGate(c.calibrationPeaks);
    if (result.gateThousandths != 0) {
        settings.gateThousandths = result.gateThousandths;
        broadcastSettings();
    }
    sendToClient(c, protocol::reply, describeCalibration(result, c.calibrationMs / 1000.0));
}

void Server::updateWatchers() {
    if (std::none_of(clients.begin(), clients.end(), [](const Client& c) { return c.watching; })) return;
    std::string now = statusJson();
    if (now == lastWatchedState) return;
    for (auto& c : clients) {
        if (c.watching && !c.closing) sendToClient(c, protocol::state, now);
    }
    lastWatchedState = std::move(now);
}

void Server::handleMessage(Client& c, const protocol::Message& m) {
    switch (m.type) {
        case protocol::setSettings: setSettings(c, m); break;
        case protocol::toggleBypass: toggleBypass(c); break;
        case protocol::queryStatus: sendToClient(c, protocol::reply, statusText()); break;
        case protocol::queryState: sendToClient(c, protocol::reply, statusJson(true)); break;
        case protocol::watch:
            c.watching = true;
            sendToClient(c, protocol::state, statusJson());
            break;
        case protocol::queryPage: answerPage(c); break;
        case protocol::calibrate: beginCalibration(c, m); break;
        case protocol::injectBegin: beginInjection(c, m); break;
        case protocol::injectAudio: takeInjectedAudio(c, m); break;
        case protocol::injectEnd: startInjection(c); break;
        case protocol::recordBegin: startRecording(c, m); break;
        default: refuse(c, "unknown request");
    }
}

void Server::setSettings(Client& c, const protocol::Message& m) {
    try {
        const SettingsPatch patch = parsePatch(m.text());
        const bool exchange = settings.audioExchange;
        settings = applyPatch(settings, patch);
        settings.audioExchange = exchange;
        broadcastSettings();
        sendToClient(c, protocol::reply, statusText());
    } catch (const std::exception& e) {
        sendToClient(c, protocol::failure, e.what());
    }
}

// Flipped here, on the loop's one thread, so two quick presses of a shortcut never read the
// same state and cancel out.
void Server::toggleBypass(Client& c) {
    settings.enabled = !settings.enabled;
    broadcastSettings();
    sendToClient(c, protocol::reply, describeProcessing(settings.enabled));
}

void Server::answerPage(Client& c) {
    if (hooks.pageUrl.empty()) {
        sendToClient(c, protocol::failure, "the running `velothrix serve` has no control page: start it with --ui");
    } else {
        sendToClient(c, protocol::reply, hooks.pageUrl);
    }
}

void Server::beginCalibration(Client& c, const protocol::Message& m) {
    const int ms = m.payload.size() == 4 ? static_cast<int>(protocol::getU32(m.payload.data())) : -1;
    if (ms < calibrationMinMs || ms > calibrationMaxMs) return refuse(c, "calibrate: measure for 1 to 10 seconds");
    if (hooks.live == nullptr) {
        return refuse(c,
                      "gate calibration listens to the live input, which only `velothrix live` has: "
                      "`velothrix serve` passes no audio of its own");
    }
    c.calibrationMs = ms;
    c.calibrateUntil = Clock::now() + std::chrono::milliseconds(ms);
    c.nextCalibrationSample = Clock::now();
}

void Server::beginInjection(Client& c, const protocol::Message& m) {
    if (m.payload.size() != 6) return refuse(c, "malformed inject request");
    const std::uint32_t rate = protocol::getU32(m.payload.data());
    if (rate < 1000 || rate > 768000) return refuse(c, "inject: unsupported sample rate");
    if (m.payload[4] != 0) {
        if (m.payload[5] > wire::settings::injectGainMaxByte) return refuse(c, "inject: gain out of range");
        settings.injectGainPercent = m.payload[5];
        broadcastSettings();
    }
    if (settings.injectGainPercent == 0 || !settings.enabled) {
        return refuse(c, settings.enabled ? "the injection gain in force is 0: give --gain" : "processing is bypassed");
    }
    try {
        for (const auto& w : writes) {
            if (w.format)
                checkResampleRatio(static_cast<int>(rate), static_cast<int>(w.format->sampleRateHz), "the injection");
        }
    } catch (const std::exception& e) {
        return refuse(c, e.what());
    }
    c.inject = std::make_unique<InjectJob>();
    c.inject->sourceRateHz = static_cast<int>(rate);
    c.receivingInject = true;
    // The client sends its audio only after this, so a refusal reaches it at once.
    sendToClient(c, protocol::reply, "ready");
}

void Server::takeInjectedAudio(Client& c, const protocol::Message& m) {
    if (!c.receivingInject || m.payload.size() % 4 != 0 ||
        c.inject->source.size() + m.payload.size() / 4 > maxInjectSamples) {
        return refuse(c, "inject: unexpected or too much audio (30 minutes at most)");
    }
    const std::size_t n = m.payload.size() / 4;
    const std::size_t at = c.inject->source.size();
    c.inject->source.resize(at + n);
    std::memcpy(c.inject->source.data() + at, m.payload.data(), n * 4);
}

void Server::startInjection(Client& c) {
    if (!c.receivingInject) return refuse(c, "inject: no audio announced");
    c.receivingInject = false;
    if (reads.empty()) {
        c.inject.reset();
        return refuse(c, "no plug-in instance is connected");
    }
    c.inject->start = Clock::now();
    c.inject->started = true;
    std::ostringstream text;
    text << "injecting " << static_cast<double>(c.inject->source.size()) / c.inject->sourceRateHz << " s into "
         << reads.size() << " instance(s)";
    sendToClient(c, protocol::reply, text.str());
}

void Server::startRecording(Client& c, const protocol::Message& m) {
    if (m.payload.size() != 8) return refuse(c, "malformed record request");
    const std::uint32_t index = protocol::getU32(m.payload.data());
    const std::uint32_t frames = protocol::getU32(m.payload.data() + 4);
    std::uint32_t n = 0;
    WriteConn* target = nullptr;
    for (auto& w : writes) {
        if (w.format && ++n == index) target = &w;
    }
    if (target == nullptr)
        return refuse(c, "no plug-in instance " + std::to_string(index) + " (see `velothrix status`)");
    if (!settings.enabled) {
        return refuse(c,
                      "processing is bypassed, so the plug-in streams nothing back: `velothrix set --no-bypass` first");
    }
    std::vector<std::uint8_t> fmt{static_cast<std::uint8_t>(target->format->channels),
                                  static_cast<std::uint8_t>(target->format->bitsPerSample)};
    protocol::putU32(fmt, target->format->sampleRateHz);
    queue(c, protocol::encode(protocol::recordFormat, fmt.data(), fmt.size()));
    // Where the audio passes through this process, the recording is what leaves it, and the
    // plug-in's own stream (which plays its replacement store instead) stays off.
    c.recordWrite = hooks.readRecordTap ? liveTap : target->id;
    c.recordLeft = frames;
    c.recordUntilGone = frames == 0;
    updateExchange();
}

void Server::readClient(Client& c) {
    std::uint8_t buffer[65536];
    for (int turn = 0; turn < clientReadsPerTurn; ++turn) {
        std::size_t got = 0;
        const IoResult r = readSome(c.fd.get(), buffer, sizeof buffer, got, 0);
        if (r == IoResult::timedOut) break;
        if (r != IoResult::ok) {
            c.fd.reset();
            return;
        }
        if (!c.closing) {
            c.reader.feed(buffer, got);
            continue;
        }
        // What comes after a client's last answer is dropped unread, or it would pile up for
        // ever behind an answer that a client which keeps sending never reads either.
        c.ignoredBytes += got;
        if (c.ignoredBytes > maxClientQueueBytes) {
            c.fd.reset();
            return;
        }
    }
    if (c.closing) return;
    try {
        while (auto m = c.reader.next()) {
            if (c.closing) break;
            handleMessage(c, *m);
            // A client that asks and asks without reading the answers is dropped at the bound.
            if (c.queuedBytes > maxClientQueueBytes) {
                c.fd.reset();
                return;
            }
        }
    } catch (const std::exception& e) {
        refuse(c, e.what());
    }
}

void Server::pumpInjection(Client& c) {
    InjectJob& job = *c.inject;
    if (!job.started) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - job.start).count();
    bool finished = true;
    for (auto& r : reads) {
        const int rate = rateFor(r);
        auto it = job.perRate.find(rate);
        if (it == job.perRate.end()) {
            try {
                checkResampleRatio(job.sourceRateHz, rate, "the injection");
                it = job.perRate.emplace(rate, resample(job.source, 1, job.sourceRateHz, rate)).first;
            } catch (const std::exception& e) {
                // An instance at a rate the injection cannot reach ends this injection, not serve.
                c.inject.reset();
                return refuse(c, e.what());
            }
        }
        const std::vector<float>& audio = it->second;
        const auto due = std::min(audio.size(), static_cast<std::size_t>((elapsed + injectLeadSeconds) * rate));
        // An instance that connects during the injection joins it where it stands now.
        const auto joined =
            job.sentPerRead.try_emplace(r.id, std::min(audio.size(), static_cast<std::size_t>(elapsed * rate)));
        std::size_t& sent = joined.first->second;
        while (sent + injectChunkSamples <= due || (due == audio.size() && sent < due)) {
            const std::size_t n = std::min(injectChunkSamples, audio.size() - sent);
            r.queue.push_back(audioFrame(wire::kindInjectAudio, std::span<const float>(audio.data() + sent, n)));
            sent += n;
        }
        if (sent < audio.size()) finished = false;
    }
    if (finished || reads.empty()) {
        sendToClient(c, protocol::done, reads.empty() ? "every plug-in instance left" : "injected");
        c.inject.reset();
        c.closing = true;
    }
}

void Server::flushReadConns() {
    for (auto& r : reads) {
        if (r.queue.empty() || !r.fd.valid()) continue;
        // One write of whole frames, padded to one plug-in read, and only once the plug-in has
        // read everything before it: its reader never carries a frame across two reads.
        if (unreadBytes(r.fd.get()) > 0) continue;
        Bytes batch;
        while (!r.queue.empty() && batch.size() + r.queue.front().size() <= wire::readBufferBytes) {
            batch.insert(batch.end(), r.queue.front().begin(), r.queue.front().end());
            r.queue.pop_front();
        }
        if (batch.empty()) {
            r.queue.pop_front();  // cannot happen with our frame sizes; never stall on it
            continue;
        }
        padToOneRead(batch);
        if (writeBehind(r.fd.get(), batch.data(), batch.size(), 1000) != IoResult::ok) r.fd.reset();
    }
}

void Server::flushClient(Client& c) {
    // Never waits: a slow client must not stop this loop from draining the plug-ins' pipes,
    // or their audio threads would block in their writes.
    while (!c.out.empty() && c.fd.valid()) {
        const auto& m = c.out.front();
        const long n = sendSome(c.fd.get(), m.data() + c.sentOfFront, m.size() - c.sentOfFront);
        if (n == 0) break;
        if (n < 0) {
            c.fd.reset();
            return;
        }
        c.sentOfFront += static_cast<std::size_t>(n);
        if (c.sentOfFront < m.size()) break;
        c.queuedBytes -= m.size();
        c.sentOfFront = 0;
        c.out.pop_front();
    }
    if (c.queuedBytes > maxClientQueueBytes) c.fd.reset();  // a recorder that stopped reading
}

void Server::run(int stopFd) {
    std::printf("velothrix: serving in %s\n", runtimeFolder().c_str());
    std::printf("velothrix: settings\n%s", describeSettings(settings).c_str());
    std::fflush(stdout);
    for (;;) {
        std::vector<int> fds{readPipe.fd(), writePipe.fd(), control.fd()};
        for (const auto& r : reads) fds.push_back(r.fd.get());
        for (const auto& w : writes) fds.push_back(w.fd.get());
        for (const auto& c : clients) fds.push_back(c.fd.get());
        bool busy = std::any_of(reads.begin(), reads.end(), [](const ReadConn& r) { return !r.queue.empty(); }) ||
                    std::any_of(clients.begin(), clients.end(), [](const Client& c) {
                        return c.inject != nullptr || !c.out.empty() || c.calibrateUntil.has_value() ||
                               c.recordWrite == liveTap;
                    });
        int timeoutMs = busy ? 5 : 500;
        // Woken when an unannounced connection is due to be ended, not a whole idle turn later.
        for (const auto& r : reads) {
            if (r.pairedWrite != 0) continue;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(r.acceptedAt + unannouncedLimit - Clock::now());
            timeoutMs = std::clamp(static_cast<int>(left.count()), 0, timeoutMs);
        }
        if (waitForActivity(stopFd, fds, timeoutMs)) break;

        acceptReadConns();
        acceptWriteConns();
        acceptClients();

        for (auto& r : reads) {
            if (peerClosed(r.fd.get())) r.fd.reset();
        }
        // Every announcement made before this moment is read below.
        const Clock::time_point announcementsRead = Clock::now();
        for (auto& w : writes) {
            if (w.fd.valid()) readWriteConn(w);
        }
        for (auto& c : clients) {
            if (c.fd.valid()) readClient(c);
            if (c.inject && c.fd.valid()) pumpInjection(c);
            if (c.calibrateUntil && c.fd.valid()) pumpCalibration(c);
        }
        pumpLiveTap();
        flushReadConns();
        for (auto& c : clients) flushClient(c);

        // A plug-in that still held the write pipe of an earlier control application announces
        // through it, fails, and stays on its read pipe without a partner here. Ending that
        // connection makes it connect again, open the write pipe anew and announce.
        for (auto& r : reads) {
            if (r.pairedWrite == 0 && r.queue.empty() && announcementsRead - r.acceptedAt >= unannouncedLimit) {
                r.fd.reset();
            }
        }

        // Drop what has gone; the pairing of what stays is by id and survives.
        for (auto& r : reads) {
            if (!r.fd.valid()) {
                for (auto& w : writes) {
                    if (w.pairedRead == r.id) w.pairedRead = 0;
                }
            }
        }
        std::erase_if(reads, [](const ReadConn& r) { return !r.fd.valid(); });
        for (auto& w : writes) {
            if (!w.fd.valid() && w.format) {
                std::printf("velothrix: plug-in instance left (%u Hz)\n", w.format->sampleRateHz);
                std::fflush(stdout);
                for (auto& c : clients) {
                    if (c.recordWrite == w.id) {
                        sendToClient(c, protocol::done, "the plug-in instance left");
                        c.recordWrite = 0;
                        c.closing = true;
                    }
                }
            }
        }
        std::erase_if(writes, [](const WriteConn& w) { return !w.fd.valid(); });
        for (auto& c : clients) {
            if (c.closing && c.out.empty()) c.fd.reset();
            if (c.closing) flushClient(c);
        }
        std::erase_if(clients, [](const Client& c) { return !c.fd.valid(); });
        updateExchange();
        updateWatchers();
    }
}

}  // namespace

class ControlServer::Impl : public Server {
public:
    using Server::Server;
};

ControlServer::ControlServer(const Settings& initial, Hooks hooks)
    : impl(std::make_unique<Impl>(initial, std::move(hooks))) {}
ControlServer::~ControlServer() = default;
void ControlServer::start() { impl->start(); }
void ControlServer::run(int stopFd) { impl->run(stopFd); }

}  // namespace control
