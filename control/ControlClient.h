// The commands that talk to a running `velothrix serve` over its control socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ControlProtocol.h"
#include "LocalSocket.h"
#include "Settings.h"

namespace control {

// One connection to the running serve's control socket. Throws std::runtime_error when no
// serve listens, when it stops answering, or with the text of a failure it answers.
class ControlConnection {
public:
    ControlConnection();

    void send(std::uint8_t type, const void* data, std::size_t size);
    void send(std::uint8_t type, const std::string& text) { send(type, text.data(), text.size()); }

    // The next message; nullopt on time-out or when interrupted (timeoutMs < 0: no time-out).
    std::optional<protocol::Message> receive(int timeoutMs);
    protocol::Message expectReply(int timeoutMs = 10000);
    // Sends one request and answers the reply's text.
    std::string request(std::uint8_t type, const std::string& text = {});

    // Ends the connection from another thread; a receive on it then fails.
    void hangUp();

private:
    Fd fd;
    protocol::MessageReader reader;
};

struct InjectOptions {
    std::string file;
    double gain = 0.0;
    std::optional<std::uint8_t> gainPercent;
};

struct RecordOptions {
    std::string file;
    double seconds = 0.0;  // 0: until interrupted
    int instance = 1;
};

// Sends a whole injection and answers serve's reply; the audio then plays at real time until
// serve says it is done or the connection ends.
std::string sendInjection(ControlConnection& c, const std::vector<float>& mono, int sampleRateHz,
                          std::optional<std::uint8_t> gainPercent);

struct RecordFormat {
    int channels = 0;
    int sampleRateHz = 0;
};
// Asks for the processed stream of instance `instance` (from 1); audio messages follow.
RecordFormat beginRecording(ControlConnection& c, int instance);

// Asks the running live command to measure the room's noise for `milliseconds` and set the
// gate above it; answers what it found.
std::string calibrate(ControlConnection& c, int milliseconds);

int runSet(const SettingsPatch& patch);
int runCalibrate(double seconds);
int runStatus(bool json);
int runInject(const InjectOptions& options);
int runRecord(const RecordOptions& options);

}  // namespace control
