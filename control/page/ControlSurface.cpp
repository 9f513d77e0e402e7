/*
 * Runs the control page: a loopback HTTP server that takes commands as JSON POSTs and sends state
 * out over event streams. Handlers talk to serve on connections of their own, then record the
 * outcome in shared state under one mutex; each change raises a version number and wakes the
 * streams, which send what their page has not seen. Two background threads feed the same state,
 * one relaying serve's reports, the other sampling levels and rescanning folders. Injections and
 * recordings are jobs on their own threads, started and stopped under a second lock taken before
 * the first.
 */
#include "page/ControlSurface.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "serve/Calibration.h"
#include "serve/ServeClient.h"
#include "serve/LiveFigures.h"
#include "page/PageFiles.h"
#include "page/PageServer.h"
#include "page/PageSystem.h"
#include "settings/Presets.h"
#include "sound/Resample.h"
#include "settings/SettingsJson.h"
#include "settings/SettingsOptions.h"
#include "sound/SoundFile.h"
#include "transport/LocalSocket.h"
#include "DelayModes.h"
#include "EffectTable.h"
#include "SettingsLayout.h"

namespace control {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each open page holds one of the server's threads for its event stream. The threads bound
// the page's descriptors (one per connection served or waiting, and one more for each request
// that talks to serve, which answers on one of its own): a few dozen, whoever connects, so the
// rest stay for serve's plug-in pipes and clients.
constexpr int maxStreams = 4;
// With all 4 streams open, 12 of the 16 threads are left for files and commands.
constexpr int serverThreads = maxStreams + 12;
// Commands carry names and numbers; sounds are named, not uploaded, so bodies stay small.
constexpr std::size_t maxBodyBytes = 64 * 1024;
constexpr auto meterPeriod = std::chrono::milliseconds(50);
// Slower than the meter because each scan reads folders from disk.
constexpr auto folderScanPeriod = std::chrono::seconds(1);
// Also how soon a closed page is noticed: the stream ends at its next write.
constexpr auto keepAlivePeriod = std::chrono::seconds(2);
// A browser takes a moment to start and connect; a second request to come forward in that
// time must not open a second tab.
constexpr auto reopenAfter = std::chrono::seconds(10);
// The meter's floor, also used for a peak of 0, whose logarithm is not finite and could not be
// written as a JSON number.
constexpr float silenceDb = -90.0f;
// Lower case and with the dot, the form listSounds() compares against.
constexpr const char* soundExtensions[] = {".wav", ".flac", ".ogg", ".oga", ".opus", ".aiff", ".aif", ".mp3"};

// Two hex digits for each of the 16 bytes randomToken() draws.
constexpr std::size_t tokenLength = 32;
// Tells a browser reconnecting after a restart to try again soon.
constexpr int streamRetryMs = 1000;

std::string randomToken() {
    unsigned char bytes[16];
    pagesystem::randomBytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

struct RememberedAddress {
    int port = 0;
    std::string token;
};

// The last run's port and token, when the file holds them whole.
RememberedAddress rememberedAddress() {
    std::istringstream in(pagesystem::readPrivateFile(pageAddressName, 128));
    RememberedAddress a;
    // All or nothing: one failed test gives port 0 and an empty token, and start() then draws a
    // new token. Lower-case hex is all randomToken() writes, and it has no special meaning in a
    // route pattern.
    if (!(in >> a.port >> a.token) || a.port < 1 || a.port > 65535 || a.token.size() != tokenLength ||
        !std::all_of(a.token.begin(), a.token.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(c));
        })) {
        return {};
    }
    return a;
}

// Takes as long whatever `given` is, so the token cannot be guessed a character at a time.
bool tokenMatches(std::string_view given, std::string_view token) {
    // A wrong length sets a bit here that stays set, since the loop only ORs more in. A `given`
    // that is too short is read as if padded with zeros.
    unsigned difference = given.size() == token.size() ? 0u : 1u;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |=
            static_cast<unsigned char>(i < given.size() ? given[i] : 0) ^ static_cast<unsigned char>(token[i]);
    }
    return difference == 0;
}

// The sound files directly in `folder`, by name; the page can ask only for one of these.
std::vector<std::string> listSounds(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, and an
    // error on the way ends the list early.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so one entry that cannot be examined is skipped without ending the
        // scan.
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::find(std::begin(soundExtensions), std::end(soundExtensions), ext) == std::end(soundExtensions))
            continue;
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorted, the list differs in tick()'s comparison only when
    // the files do.
    std::sort(names.begin(), names.end());
    return names;
}

json presetList() {
    // Starts as an array so that no presets gives [] and not null.
    json out = json::array();
    for (const auto& e : presets::list())
        out.push_back({{"name", e.name}, {"shipped", e.shipped}, {"problem", e.problem}});
    return out;
}

// Sent once at the head of each event stream, which gives the page its names and limits from the
// same tables the program uses.
json catalogue() {
    json effectList = json::array();
    const auto add = [&effectList](const wire::EffectInfo& e) {
        effectList.push_back({{"name", std::string(e.name)},
                              {"title", std::string(e.title)},
                              {"description", std::string(e.description)},
                              {"slot", e.id == wire::EffectId::NoEffect || wire::isSlotEffect(wire::toByte(e.id))}});
    };
    // Having no effect is an entry of its own outside the loop below; it goes first and counts as
    // fit for a slot.
    add(wire::noEffectInfo);
    for (const auto& e : wire::effectTable) add(e);
    json delays = json::array();
    for (const auto& d : wire::delayModeTable) {
        delays.push_back({{"name", std::string(d.name)},
                          {"title", std::string(d.title)},
                          {"description", std::string(d.description)}});
    }
    return {
        {"effects", effectList},
        {"delays", delays},
        {"pitchLimit", maxCustomPitchSemitones},
        {"formantLimit", wire::settings::formantShiftStepsLimit * double{wire::settings::formantShiftSemitonesPerStep}},
        {"formantStep", double{wire::settings::formantShiftSemitonesPerStep}},
        {"monitorMinDb", monitorGainMinDb},
        {"monitorMaxDb", monitorGainMaxDb}};
}

// No reading gives null, which differs from silence. A peak of 0.5 is about -6 dB; 0.00001 would
// be -100 dB and is raised to -90.
json levelJson(std::optional<float> peak) {
    if (!peak) return nullptr;
    const float db = *peak > 0.0f ? 20.0f * std::log10(*peak) : silenceDb;
    return {{"peak", *peak}, {"db", std::max(db, silenceDb)}};
}

// Exact to the second only; startRecording() adds a number when two names meet.
std::string timestampedName() {
    const std::tm local = pagesystem::localTime(std::time(nullptr));
    char text[64];
    std::strftime(text, sizeof text, "velothrix-%Y%m%d-%H%M%S", &local);
    return text;
}

std::string textField(const json& body, const char* key) {
    // Tested in this order because indexing a const JSON object by a key it lacks is undefined.
    // The UsageError becomes a 400 in post().
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
        throw UsageError(std::string(key) + ": missing or not text");
    }
    return body[key].get<std::string>();
}

// A job the page started that runs on its own thread with its own serve connection: an
// injection playing out, or a recording.
struct Job {
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    // Set by the thread as it ends, under `mutex`, so startRecording() can tell a recording that
    // ended by itself from one still running.
    std::atomic<bool> finished{false};

    // Destroying a joinable std::thread would end the program. Since this joins, a Job must not be
    // destroyed with `mutex` held: its thread takes that lock before it ends.
    ~Job() { stop(); }
    void stop() {
        stopRequested = true;
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

struct ControlSurface::Impl {
    // Set before any thread starts and left alone after, as are the port and token, so they are
    // read without the lock.
    fs::path soundsFolder, recordingsFolder;
    PageServer http{serverThreads};
    int port = 0;
    std::string token;
    std::thread listener, watcher, ticker;
    // Lets stop() tell a listener that has already returned from one that has not begun.
    std::atomic<bool> listenerDone{false};

    std::mutex mutex;  // guards everything below it
    // One signal for new state, new levels and stopping; each waiter's predicate picks out what
    // concerns it.
    std::condition_variable changed;
    bool stopping = false;
    // Both versions start at 1 and a stream's cursor at 0, so a new page is sent the state at
    // once.
    std::uint64_t stateVersion = 1;
    std::uint64_t levelsVersion = 1;
    // Serve's own JSON text, passed on unparsed; "null" while there is no connection.
    std::string serveState = "null";
    json sounds = json::array();
    json presetsNow = json::array();
    json injectState{{"active", false}, {"file", nullptr}};
    json recordState{{"active", false}, {"file", nullptr}, {"seconds", 0}};
    // The last word for each control that reports one ("preset", "calibrate", "inject",
    // "record", "input", "monitor", "connection"), shown beside it.
    json messages = json::object();
    json liveState = nullptr;
    json levels;
    int openStreams = 0;
    std::optional<Clock::time_point> lastOpened;
    // Not owned. Null when there is no live path, as when a host feeds the plug-in.
    LiveFigures* live = nullptr;
    int askedPort = 0;
    std::unique_ptr<Job> inject, record;
    // Held by whatever starts or stops a job, so two pages' requests never cross; taken before
    // `mutex`, never after it.
    std::recursive_mutex jobs;

    std::atomic<float> recordPeak{0.0f};  // peak of the recorded stream since the meter's last look

    void start();
    void registerRoutes();
    httplib::Server::HandlerResponse checkRequest(const httplib::Request& req, httplib::Response& res);
    void post(const std::string& path, std::function<json(const json&)> handler);
    void serveEvents(httplib::Response& res);
    std::string stateEvent();
    void watchServe();
    void tick();
    // Needs `mutex`: the streams compare versions under it, and a change made outside it could
    // slip between their test and their wait.
    void bump() {
        ++stateVersion;
        changed.notify_all();
    }
    // Under `mutex`.
    void say(const char* about, std::string text, bool error = false) {
        messages[about] = {{"text", std::move(text)}, {"error", error}};
        bump();
    }
    // For callers that do not hold `mutex`; those that do must use say(), as the lock is not
    // recursive.
    void setMessage(const char* about, std::string text, bool error = false) {
        std::lock_guard lock(mutex);
        say(about, std::move(text), error);
    }
    void bind();

    json changeSettings(const json& body);
    json savePreset(const json& body);
    json applyPreset(const json& body);
    json deletePreset(const json& body);
    json startInjection(const json& body);
    json stopInjection();
    json startRecording(const json& body);
    json stopRecording();
    json chooseInput(const json& body);
    json setMonitor(const json& body);
    json liveJson();
};

// The order counts: the token comes before the routes, whose paths contain it, and the port before
// the threads, because checkRequest() compares the Host with it. Binding here rather than on the
// listener's thread lets a failure reach the constructor's caller.
void ControlSurface::Impl::start() {
    const RememberedAddress last = rememberedAddress();
    // Keeping the old token along with the old port leaves the address unchanged over a restart,
    // so a page still open can reconnect.
    token = last.token.empty() ? randomToken() : last.token;
    http.set_payload_max_length(maxBodyBytes);
    // In seconds: an idle or stalled connection gives its thread back after this long.
    http.set_keep_alive_timeout(5);
    http.set_read_timeout(5);
    http.set_write_timeout(5);
    // The token is in every address: no page of ours links out, and none may tell where it was.
    http.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
    });
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return checkRequest(req, res); });
    registerRoutes();
    // A port that was asked for is a demand, and failing to get it is an error. The remembered one
    // is only a preference and gives way to any free port.
    if (askedPort > 0) {
        if (!http.bind_to_port("127.0.0.1", askedPort)) {
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(askedPort) +
                                     " for the control page (is another program using it?)");
        }
        port = askedPort;
    } else if (last.port > 0 && http.bind_to_port("127.0.0.1", last.port)) {
        port = last.port;
    } else {
        port = http.bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) throw std::runtime_error("cannot listen on the loopback address for the control page");
    http.widenBacklog();
    listener = std::thread([this] {
        http.listen_after_bind();
        listenerDone.store(true);
    });
    watcher = std::thread([this] { watchServe(); });
    ticker = std::thread([this] { tick(); });
}

// Runs before routing, so an unknown path without the token gets the same refusal as a real one.
// Unhandled lets the request go on to its route.
httplib::Server::HandlerResponse ControlSurface::Impl::checkRequest(const httplib::Request& req,
                                                                    httplib::Response& res) {
    auto refuse = [&res](int status, const std::string& why) {
        res.status = status;
        res.set_content(why + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    };
    const std::string self = std::to_string(port);
    // A name that resolves to us but is not ours is a rebinding page.
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + self && host != "localhost:" + self) return refuse(403, "refused: wrong Host");
    // Kept apart from the value because a missing Origin passes for a GET but not, further down,
    // for a POST.
    const bool hasOrigin = req.has_header("Origin");
    const std::string origin = req.get_header_value("Origin");
    if (hasOrigin && origin != "http://127.0.0.1:" + self && origin != "http://localhost:" + self) {
        return refuse(403, "refused: foreign Origin");
    }
    // Clients that do not send this header pass. Browsers send "none" when the user opens the
    // address directly.
    if (req.has_header("Sec-Fetch-Site")) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (site != "same-origin" && site != "none") return refuse(403, "refused: cross-site request");
    }
    if (req.method != "GET" && req.method != "POST") return refuse(405, "refused: method not allowed");
    const std::string_view path = req.path;
    // With token T, "/T", "/T/" and "/T/events" pass and "/Tx" does not. The length test must stay
    // first: it keeps the indexing and substr() within the path.
    if (path.size() < token.size() + 1 || path[0] != '/' || !tokenMatches(path.substr(1, token.size()), token) ||
        (path.size() > token.size() + 1 && path[token.size() + 1] != '/')) {
        return refuse(403, "refused: this address needs the token velothrix printed");
    }
    if (req.method == "POST") {
        // Browsers send an Origin with every POST; a form on another page cannot send JSON.
        if (!hasOrigin) return refuse(403, "refused: a POST needs an Origin");
        // A prefix test, so "application/json; charset=utf-8" passes too.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            return refuse(415, "refused: commands are JSON");
        }
    } else if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        http.settle();  // a GET without a body has arrived whole; a POST's body is read after this
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Gives every command the same kind of answer: the handler's object with "ok" added, a 400 when
// the request itself was wrong, a 409 when carrying it out failed. Handlers therefore just throw.
void ControlSurface::Impl::post(const std::string& path, std::function<json(const json&)> handler) {
    http.Post("/" + token + path,
              [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
                  http.settle();
                  json reply;
                  try {
                      // Parsing without exceptions lets bad JSON become a UsageError and so a 400;
                      // a parse exception would end as a 409.
                      const json body = json::parse(req.body, nullptr, false);
                      if (body.is_discarded()) throw UsageError("the request is not JSON");
                      reply = handler(body);
                      if (!reply.contains("ok")) reply["ok"] = true;
                  } catch (const UsageError& e) {
                      res.status = 400;
                      reply = {{"ok", false}, {"error", e.what()}};
                  } catch (const std::exception& e) {
                      res.status = 409;
                      reply = {{"ok", false}, {"error", e.what()}};
                  }
                  res.set_content(reply.dump(), "application/json");
              });
}

void ControlSurface::Impl::registerRoutes() {
    const std::string root = "/" + token;
    // With the slash at the end, relative addresses in the page resolve below the token.
    http.Get(root, [root](const httplib::Request&, httplib::Response& res) { res.set_redirect(root + "/"); });
    for (const PageFile& f : pageFiles()) {
        const std::string path = f.name == "index.html" ? root + "/" : root + "/" + std::string(f.name);
        // The handler keeps a reference to the entry, so what pageFiles() returns has to last as
        // long as the server.
        http.Get(path, [&f](const httplib::Request&, httplib::Response& res) {
            res.set_content(f.body.data(), f.body.size(), std::string(f.contentType).c_str());
        });
    }
    // Browsers ask for an icon on every load: a blank one under the token, never a refusal.
    http.Get(root + "/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    http.Get(root + "/events", [this](const httplib::Request&, httplib::Response& res) { serveEvents(res); });
    post("/api/settings", [this](const json& b) { return changeSettings(b); });
    post("/api/preset/save", [this](const json& b) { return savePreset(b); });
    post("/api/preset/apply", [this](const json& b) { return applyPreset(b); });
    post("/api/preset/delete", [this](const json& b) { return deletePreset(b); });
    post("/api/inject/start", [this](const json& b) { return startInjection(b); });
    post("/api/inject/stop", [this](const json&) { return stopInjection(); });
    post("/api/record/start", [this](const json& b) { return startRecording(b); });
    post("/api/record/stop", [this](const json&) { return stopRecording(); });
    post("/api/input", [this](const json& b) { return chooseInput(b); });
    post("/api/monitor", [this](const json& b) { return setMonitor(b); });
    post("/api/calibrate", [this](const json&) {
        // Sent ahead of the measurement, which holds this request until it is over, so that open
        // pages can show it meanwhile.
        setMessage("calibrate", "measuring the room's noise for 3 s: stay quiet");
        try {
            ControlConnection c;
            const std::string found = calibrate(c, calibrationDefaultMs);
            setMessage("calibrate", found);
            return json{{"message", found}};
        } catch (const std::exception& e) {
            setMessage("calibrate", e.what(), true);
            // The message reaches every open page; throwing again gives the page that asked its
            // error reply.
            throw;
        }
    });
}

// Call with `mutex` held. An event ends at a blank line and its data stands on one, which dump()
// without indentation keeps to; serve's text has to be a single line as well.
std::string ControlSurface::Impl::stateEvent() {
    const json surface{{"sounds", sounds},
                       {"soundsFolder", soundsFolder.string()},
                       {"recordingsFolder", recordingsFolder.string()},
                       {"presets", presetsNow},
                       {"inject", injectState},
                       {"record", recordState},
                       {"messages", messages},
                       {"live", liveState}};
    return "event: state\ndata: {\"serve\":" + serveState + ",\"surface\":" + surface.dump() + "}\n\n";
}

void ControlSurface::Impl::serveEvents(httplib::Response& res) {
    {
        std::lock_guard lock(mutex);
        // Refused before it is counted: the count is taken down only by the release callback of a
        // stream that was set up.
        if (openStreams >= maxStreams || stopping) {
            res.status = 503;
            res.set_content("too many pages open\n", "text/plain");
            return;
        }
        ++openStreams;
    }
    // What this one page has been sent. Shared, because the callback using it lives on after this
    // function returns.
    struct Cursor {
        std::uint64_t state = 0, levels = 0;
        bool catalogueSent = false;
    };
    auto cursor = std::make_shared<Cursor>();
    // Asks a proxy that buffers to pass events on as they come.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
            // The server calls this over and over, one batch of events a call; returning false
            // ends the stream.
            std::string out;
            if (!cursor->catalogueSent) {
                out = "retry: " + std::to_string(streamRetryMs) + "\n\nevent: catalogue\ndata: " + catalogue().dump() +
                      "\n\n";
                cursor->catalogueSent = true;
            }
            {
                std::unique_lock lock(mutex);
                // The first call has the catalogue to send and does not wait; it adds the current
                // state to the same write.
                if (out.empty()) {
                    changed.wait_for(lock, keepAlivePeriod, [&] {
                        return stopping || cursor->state != stateVersion || cursor->levels != levelsVersion;
                    });
                }
                // Looked at after the wait, so stop() ends a sleeping stream at once and frees its
                // thread.
                if (stopping) return false;
                // Changes made since the last write are merged: a cursor at 5 with the version at
                // 8 gets one event with the newest state.
                if (cursor->state != stateVersion) {
                    out += stateEvent();
                    cursor->state = stateVersion;
                }
                // The levels are null until tick() has run once; the cursor is then left behind so
                // that they follow later.
                if (cursor->levels != levelsVersion && !levels.is_null()) {
                    out += "event: levels\ndata: " + levels.dump() + "\n\n";
                    cursor->levels = levelsVersion;
                }
            }
            // A line that starts with a colon is a comment in an event stream, which browsers
            // ignore; writing it is what shows whether the page is still there.
            if (out.empty()) out = ": still here\n\n";
            // Written after the lock is released, so a slow page does not hold up the others.
            return sink.is_writable() && sink.write(out.data(), out.size());
        },
        [this](bool) {
            std::lock_guard lock(mutex);
            --openStreams;
        });
}

void ControlSurface::Impl::watchServe() {
    // Serve is in this process and started before the page, so a lost connection means it is
    // shutting down; try again in case it was only a moment's trouble.
    while (true) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
        }
        try {
            ControlConnection c;
            c.send(protocol::watch, std::string());
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    if (stopping) return;
                }
                // Returns empty-handed after a while, which lets the loop look at `stopping`;
                // messages of other types are passed over.
                const auto m = c.receive(200);
                if (!m || m->type != protocol::state) continue;
                std::lock_guard lock(mutex);
                serveState = m->text();
                // A report has come through, so an earlier complaint about the connection no
                // longer holds.
                if (messages.contains("connection")) messages.erase("connection");
                bump();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            // Pages must not go on showing the last state as if serve still stood behind it.
            serveState = "null";
            say("connection", e.what());
        }
        // The pause between attempts, cut short when stop() signals.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping; });
    }
}

// Holds `mutex` throughout except while it waits and while it scans.
void ControlSurface::Impl::tick() {
    auto nextScan = Clock::now();
    std::unique_lock lock(mutex);
    while (!stopping) {
        std::optional<float> inputPeak, outputPeak;
        // A live path's own figures come first; the recorder's peak serves only when there is
        // none. Otherwise both levels stay empty and are sent as null.
        if (live != nullptr) {
            const LiveSnapshot figures = live->snapshot();
            if (figures.state == "running") {
                inputPeak = figures.inputLevel.peak;
                outputPeak = figures.outputLevel.peak;
            }
        } else if (recordState["active"].get<bool>()) {
            // Reading also resets, so each look shows the loudest sample since the one before and
            // a short peak between two looks is not lost.
            outputPeak = recordPeak.exchange(0.0f);
        }
        const json now{{"input", levelJson(inputPeak)}, {"output", levelJson(outputPeak)}};
        // Unchanged levels raise no version, so a steady silence sends nothing.
        if (now != levels) {
            levels = now;
            ++levelsVersion;
            changed.notify_all();
        }
        if (Clock::now() >= nextScan) {
            nextScan = Clock::now() + folderScanPeriod;
            // Reading the disk would block every handler and stream, and liveJson() takes `mutex`
            // itself, so it must not be held here.
            lock.unlock();
            json soundsNow = listSounds(soundsFolder);
            json presetsFound = presetList();
            json liveNow;
            try {
                liveNow = liveJson();
            } catch (const std::exception&) {
                liveNow = nullptr;  // the path is between servers; asked again at the next scan
            }
            lock.lock();
            // Without the comparison every scan would send the whole state to each page once a
            // second.
            if (soundsNow != sounds || presetsFound != presetsNow || liveNow != liveState) {
                sounds = std::move(soundsNow);
                presetsNow = std::move(presetsFound);
                liveState = std::move(liveNow);
                bump();
            }
        }
        changed.wait_for(lock, meterPeriod, [this] { return stopping; });
    }
}

// Writes nothing to the shared state: serve's part of it is changed by watchServe() alone.
json ControlSurface::Impl::changeSettings(const json& body) {
    const SettingsPatch patch = settingsPatchFromJson(body, false);
    if (patch.empty()) throw UsageError("nothing to change");
    ControlConnection c;
    c.request(protocol::setSettings, serializePatch(patch));
    return json::object();
}

json ControlSurface::Impl::savePreset(const json& body) {
    const std::string name = textField(body, "name");
    // Checked first, so a bad name is refused before serve is asked.
    presets::checkName(name);
    ControlConnection c;
    const json state = json::parse(c.request(protocol::queryState), nullptr, false);
    if (state.is_discarded() || !state.contains("settings")) throw std::runtime_error("serve answered no settings");
    // Laid over default Settings, so the preset is a full set even where the reported state leaves
    // a field out.
    presets::save(name, applyPatch(Settings{}, settingsPatchFromJson(state["settings"], true)));
    std::lock_guard lock(mutex);
    // Listed again at once, so the page need not wait for tick()'s next scan.
    presetsNow = presetList();
    say("preset", "saved preset " + name);
    return json::object();
}

json ControlSurface::Impl::applyPreset(const json& body) {
    const std::string name = textField(body, "name");
    // Checked whole before anything is sent: a damaged file changes nothing.
    const Settings settings = presets::load(name);
    ControlConnection c;
    c.request(protocol::setSettings, serializePatch(presets::asPatch(settings)));
    setMessage("preset", "applied preset " + name);
    return json::object();
}

json ControlSurface::Impl::deletePreset(const json& body) {
    const std::string name = textField(body, "name");
    // False for shipped presets and unknown names alike; the message then says which it was.
    if (!presets::remove(name)) {
        throw UsageError(presets::isShipped(name) ? "'" + name + "' is shipped with velothrix and cannot be deleted"
                                                  : "no preset named '" + name + "'");
    }
    std::lock_guard lock(mutex);
    presetsNow = presetList();
    say("preset", "deleted preset " + name);
    return json::object();
}

json ControlSurface::Impl::startInjection(const json& body) {
    std::lock_guard jobLock(jobs);
    const std::string file = textField(body, "file");
    // Listed afresh, not taken from `sounds`, which may be up to a scan old.
    const auto names = listSounds(soundsFolder);
    // Only a name the folder listing holds: nothing the page sends becomes a path of its own.
    if (std::find(names.begin(), names.end(), file) == names.end()) {
        throw UsageError("no sound named '" + file + "' in " + soundsFolder.string());
    }
    std::optional<std::uint8_t> gain;
    if (body.contains("gain")) {
        if (!body["gain"].is_number()) throw UsageError("gain: must be a number");
        gain = parseInjectGain("gain", body["gain"].get<double>());
    }
    // Read before the running injection is stopped, so a file that cannot be read leaves that one
    // playing.
    const Audio audio = readSoundFile((soundsFolder / file).string());
    const std::vector<float> mono = mixToMono(audio.samples, audio.channels);
    // Takes `jobs` a second time on this thread, which is why that mutex is recursive. `mutex`
    // must be free here, since the old job's thread needs it to finish.
    stopInjection();
    auto connection = std::make_unique<ControlConnection>();
    // Sent from this thread, so an exception becomes the answer to the page's request and no job
    // is made.
    const std::string reply = sendInjection(*connection, mono, audio.sampleRateHz, gain);
    auto job = std::make_unique<Job>();
    // The thread uses this plain pointer; it stays good because ~Job() joins the thread before the
    // Job is gone.
    Job* self = job.get();
    job->thread = std::thread([this, self, file, c = std::move(connection)] {
        std::string outcome;
        try {
            // A stop is noticed when receive() next returns, at the latest when its wait runs out.
            while (!self->stopRequested) {
                const auto m = c->receive(200);
                if (!m) continue;
                outcome = m->text();
                if (m->type == protocol::done || m->type == protocol::failure) break;
            }
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        std::lock_guard lock(mutex);
        injectState = {{"active", false}, {"file", file}};
        self->finished = true;
        say("inject", self->stopRequested ? "injection of " + file + " stopped" : file + ": " + outcome);
    });
    std::unique_ptr<Job> old;  // ends after the lock is released: its thread takes the lock
    std::lock_guard lock(mutex);
    old = std::move(inject);
    inject = std::move(job);
    injectState = {{"active", true}, {"file", file}};
    say("inject", reply);
    return json::object();
}

// Takes the job out under `mutex` but joins it outside: the thread needs that lock to report its
// outcome, and joining with it held would never end. With no job running it does nothing and still
// succeeds.
json ControlSurface::Impl::stopInjection() {
    std::lock_guard jobLock(jobs);
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(mutex);
        job = std::move(inject);
    }
    if (job) job->stop();
    return json::object();
}

// Unlike startInjection(), which replaces what is playing, this refuses while a recording is
// running, so a second request cannot cut it short.
json ControlSurface::Impl::startRecording(const json& body) {
    std::lock_guard jobLock(jobs);
    int instance = 1;
    if (body.contains("instance")) {
        // The type is tested before the value is read, and the upper bound keeps it within an int.
        if (!body["instance"].is_number_integer() || body["instance"].get<long long>() < 1 ||
            body["instance"].get<long long>() > 1000) {
            throw UsageError("instance: instances are numbered from 1");
        }
        instance = body["instance"].get<int>();
    }
    {
        std::lock_guard lock(mutex);
        if (record && !record->finished) throw UsageError("already recording: stop that first");
    }
    // Clears away a job that ended by itself: its thread has finished its work but still has to be
    // joined.
    stopRecording();
    // A voice recording is the user's alone: a private folder (0700), each file 0600.
    pagesystem::makePrivateFolder(recordingsFolder);
    std::error_code ec;
    std::string base = timestampedName();
    fs::path target = recordingsFolder / (base + ".wav");
    // A second recording within the same second gets "-2", the next "-3". An error from exists()
    // counts as not there, so the loop ends.
    for (int n = 2; fs::exists(target, ec); ++n) target = recordingsFolder / (base + "-" + std::to_string(n) + ".wav");

    auto connection = std::make_unique<ControlConnection>();
    // Asked for before the file is opened: the writer needs the format, and a request that throws
    // leaves no file behind.
    const RecordFormat format = beginRecording(*connection, instance);
    auto writer = std::make_unique<SoundFileWriter>(target.string(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, format.channels,
                                                    format.sampleRateHz, 0600);
    auto job = std::make_unique<Job>();
    Job* self = job.get();
    // Drops what an earlier recording left, so the meter does not start with an old peak.
    recordPeak = 0.0f;
    job->thread = std::thread([this, self, target, format, c = std::move(connection), w = std::move(writer)] {
        std::uint64_t frames = 0;
        std::string outcome;
        try {
            while (!self->stopRequested) {
                const auto m = c->receive(200);
                if (!m) continue;
                if (m->type == protocol::done || m->type == protocol::failure) {
                    outcome = m->text();
                    break;
                }
                // Recorded sound arrives in messages of the type used for injected audio; anything
                // else that is not an end is skipped.
                if (m->type != protocol::injectAudio) continue;
                // Four bytes a float. They are copied because the payload's bytes need not be
                // aligned for floats.
                std::vector<float> samples(m->payload.size() / 4);
                std::memcpy(samples.data(), m->payload.data(), samples.size() * 4);
                float peak = 0.0f;
                for (float s : samples) peak = std::max(peak, std::fabs(s));
                float seen = recordPeak.load();
                // Raises the shared peak without ever lowering it. If tick() resets it in between,
                // the exchange fails, reloads `seen`, and the loop tests again.
                while (peak > seen && !recordPeak.compare_exchange_weak(seen, peak)) {}
                // A frame is one sample for each channel: 960 samples in stereo are 480 frames.
                const std::size_t n = samples.size() / static_cast<std::size_t>(format.channels);
                w->write(samples.data(), n);
                frames += n;
            }
            // Reached after a stop as well as after serve's own end; an exception skips it and
            // becomes the outcome.
            w->commit();
            pagesystem::keepFilePrivate(target);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        // Counted from frames written, not from the clock: 96000 frames at 48000 Hz are 2.0 s.
        const double seconds = static_cast<double>(frames) / format.sampleRateHz;
        std::lock_guard lock(mutex);
        recordState = {{"active", false}, {"file", target.string()}, {"seconds", seconds}};
        char text[64];
        std::snprintf(text, sizeof text, " (%.1f s)", seconds);
        self->finished = true;
        say("record", "recorded " + target.string() + text + (outcome.empty() ? "" : ": " + outcome));
    });
    std::unique_ptr<Job> old;
    std::lock_guard lock(mutex);
    old = std::move(record);
    record = std::move(job);
    recordState = {{"active", true}, {"file", target.string()}, {"seconds", 0}};
    say("record", "recording into " + target.string());
    return {{"file", target.string()}};
}

// Works as stopInjection() does. The join waits for the thread's commit, so on return the writing
// is over, whether it succeeded or failed.
json ControlSurface::Impl::stopRecording() {
    std::lock_guard jobLock(jobs);
    std::unique_ptr<Job> job;
    {
        std::lock_guard lock(mutex);
        job = std::move(record);
    }
    if (job) job->stop();
    return json::object();
}

// Call it without `mutex`: it takes the lock just long enough to copy the pointer and then asks
// the path unlocked, so a slow answer does not hold up the streams. Gives null when there is no
// live path.
json ControlSurface::Impl::liveJson() {
    LiveFigures* path = nullptr;
    {
        std::lock_guard lock(mutex);
        path = live;
    }
    if (path == nullptr) return nullptr;
    json inputs = json::array();
    for (const LiveInput& i : path->inputs()) {
        inputs.push_back(
            {{"name", i.name}, {"description", i.description}, {"isDefault", i.isDefault}, {"inUse", i.inUse}});
    }
    const LiveSnapshot now = path->snapshot();
    return {
        {"inputs", inputs}, {"input", now.input}, {"monitor", {{"on", now.monitorOn}, {"gainDb", now.monitorGainDb}}}};
}

json ControlSurface::Impl::chooseInput(const json& body) {
    const std::string name = textField(body, "name");
    LiveFigures* path = nullptr;
    {
        std::lock_guard lock(mutex);
        path = live;
    }
    if (path == nullptr) throw UsageError("the microphone is chosen in velothrix live; here a host feeds the plug-in");
    // The state is read back after the change, so pages show what the path reports and need not
    // wait for the next scan.
    path->chooseInput(name);
    json now = liveJson();
    std::lock_guard lock(mutex);
    liveState = std::move(now);
    // An empty name is a valid choice and means the default.
    say("input", name.empty() ? "following the default microphone" : "capturing from " + name);
    return json::object();
}

json ControlSurface::Impl::setMonitor(const json& body) {
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
        throw UsageError("on: missing or not true/false");
    // Left out, the gain is 0 dB, which leaves the level unchanged.
    double gainDb = 0.0;
    if (body.contains("gainDb")) {
        if (!body["gainDb"].is_number()) throw UsageError("gainDb: must be a number");
        gainDb = body["gainDb"].get<double>();
        // NaN is neither below nor above a limit and would pass both comparisons, hence the
        // separate test.
        if (!std::isfinite(gainDb) || gainDb < monitorGainMinDb || gainDb > monitorGainMaxDb) {
            throw UsageError("gainDb: the monitor level is " + std::to_string(static_cast<int>(monitorGainMinDb)) +
                             " to +" + std::to_string(static_cast<int>(monitorGainMaxDb)) + " dB");
        }
    }
    LiveFigures* path = nullptr;
    {
        std::lock_guard lock(mutex);
        path = live;
    }
    if (path == nullptr) throw UsageError("hearing yourself needs velothrix live; here a host plays the voice");
    const bool on = body["on"].get<bool>();
    path->setMonitor(on, static_cast<float>(gainDb));
    json now = liveJson();
    std::lock_guard lock(mutex);
    liveState = std::move(now);
    char text[64];
    // The sign is always shown: 3 reads "+3 dB" and -6 reads "-6 dB".
    std::snprintf(text, sizeof text, "hearing yourself at %+.0f dB", gainDb);
    say("monitor", on ? std::string(text) : std::string("not hearing yourself"));
    return json::object();
}

// The port and folders must be set before start(), whose threads read the folders at once. An
// empty folder option falls back to one in the data folder.
ControlSurface::ControlSurface(const SurfaceOptions& options) : impl(std::make_unique<Impl>()) {
    impl->askedPort = options.port;
    impl->soundsFolder =
        options.soundsFolder.empty() ? pagesystem::dataFolder("sounds") : fs::path(options.soundsFolder);
    impl->recordingsFolder =
        options.recordingsFolder.empty() ? pagesystem::dataFolder("recordings") : fs::path(options.recordingsFolder);
    impl->start();
}

ControlSurface::~ControlSurface() { stop(); }

// The address has the form checkRequest() accepts as Host, and its closing slash spares the
// redirect.
std::string ControlSurface::address() const {
    return "http://127.0.0.1:" + std::to_string(impl->port) + "/" + impl->token + "/";
}

// The port, a space and the token, in the order rememberedAddress() reads them at the next start.
void ControlSurface::keepAddress() {
    writePrivateFile(pageAddressName, std::to_string(impl->port) + " " + impl->token + "\n");
}

void ControlSurface::setLiveFigures(LiveFigures* live) {
    std::lock_guard lock(impl->mutex);
    impl->live = live;
}

void ControlSurface::comeForward() {
    {
        std::lock_guard lock(impl->mutex);
        // A page with an open stream is already there, so no other is opened.
        if (impl->openStreams > 0 || impl->stopping) return;
        if (impl->lastOpened && Clock::now() - *impl->lastOpened < reopenAfter) return;
        // Noted before the browser is started, so a request arriving meanwhile is turned away; the
        // start itself happens outside the lock because it may take time.
        impl->lastOpened = Clock::now();
    }
    openInBrowser(address());
}

// Raises the flag first, which ends the streams and both background loops, then ends the jobs, the
// server and the threads. A second call, such as the destructor's, returns at once.
void ControlSurface::stop() {
    {
        std::lock_guard lock(impl->mutex);
        if (impl->stopping) return;
        impl->stopping = true;
        impl->changed.notify_all();
    }
    // Called without `mutex`, which the jobs' threads need to report before they end.
    impl->stopInjection();
    impl->stopRecording();
    // The server's stop() does nothing until its loop has begun, and a loop begun after it would
    // then run for ever: a stop that comes at once (Ctrl-C at start) waits for the loop first.
    while (!impl->http.is_running() && !impl->listenerDone.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl->http.stop();
    for (std::thread* t : {&impl->listener, &impl->watcher, &impl->ticker}) {
        if (t->joinable()) t->join();
    }
    // Its token is dead from now on.
    removePrivateFile(pageOpenerName);
}

std::string writePageOpener(const std::string& url) {
    // Only what an address of ours holds: nothing here needs escaping in HTML or a script.
    const bool plain = std::all_of(url.begin(), url.end(), [](unsigned char c) {
        return std::isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '_';
    });
    // Text that fails the test is refused, not escaped, because it goes into both markup and a
    // script below.
    if (!plain) throw std::logic_error("not an address of the control page: " + url);
    // The page moves on by script and by refresh, with a link as the last resort; replace() keeps
    // this file out of the tab's history.
    return writePrivateFile(pageOpenerName,
                            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
                            "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                url + "\">\n<title>Velothrix</title>\n<script>window.location.replace(\"" + url +
                                "\");</script>\n</head><body><p><a href=\"" + url +
                                "\">the Velothrix control page</a></p></body></html>\n");
}

void openInBrowser(const std::string& url) {
    std::string opener;
    try {
        opener = writePageOpener(url);
    } catch (const std::exception& e) {
        // Reported but not thrown: the page goes on being served even when no browser could be
        // sent to it.
        std::fprintf(stderr, "velothrix: cannot open the control page: %s\n", e.what());
        return;
    }
    // Passes on the opener file, not the address that holds the token.
    pagesystem::showInBrowser(opener);
}

// Asks the running serve for the address, so it works from another process and throws when serve
// cannot be reached.
int runOpenPage() {
    ControlConnection c;
    const std::string url = c.request(protocol::queryPage);
    std::printf("velothrix: opening the control page in your browser\n");
    std::fflush(stdout);
    openInBrowser(url);
    return 0;
}

// The address is complete once the constructor returns, the port being bound by then. The hook
// holds a plain pointer, so the returned page must outlive any use of onComeForward.
std::unique_ptr<ControlSurface> startPage(const SurfaceOptions& options, ControlServer::Hooks& hooks) {
    auto page = std::make_unique<ControlSurface>(options);
    hooks.pageUrl = page->address();
    ControlSurface* surface = page.get();
    hooks.onComeForward = [surface] { surface->comeForward(); };
    return page;
}

}  // namespace control
