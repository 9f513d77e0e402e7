// Messages on the control socket between `serve` and the commands that drive it: a 32-bit
// little-endian payload length, a type byte, the payload. Both ends are this program, and the
// socket sits in the user's 0700 runtime folder with the peer's user checked; the server still
// bounds every length and checks every value, as it would for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace control::protocol {

inline constexpr char socketName[] = "velothrix-control";
inline constexpr std::size_t maxPayloadBytes = 1 << 20;
inline constexpr std::size_t headerBytes = 5;

enum Type : std::uint8_t {
    // client to server
    setSettings = 'S',  // text: a serialized SettingsPatch
    queryStatus = 'Q',
    injectBegin = 'I',  // u32 sample rate, u8 gain given, u8 gain percent
    injectAudio = 'A',  // mono f32 samples (also server to client while recording)
    injectEnd = 'E',
    recordBegin = 'R',   // u32 instance (from 1), u32 frames wanted (0: until the client leaves)
    queryState = 'J',    // answered with the status as JSON
    watch = 'W',         // from then on, a state message whenever the status changes
    queryPage = 'U',     // answered with the control page's address, or a failure without one
    calibrate = 'G',     // u32 milliseconds: measure the live input's noise, set the gate above it
    toggleBypass = 'B',  // processing off when on, on when off; answered with the new state
    // server to client
    reply = 'K',         // text
    failure = 'X',       // text
    recordFormat = 'F',  // u8 channels, u8 bits, u32 sample rate
    done = 'D',          // text
    state = 'T',         // the status as JSON, to watchers
};

struct Message {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    std::string text() const { return {payload.begin(), payload.end()}; }
};

std::vector<std::uint8_t> encode(std::uint8_t type, const void* payload, std::size_t size);
inline std::vector<std::uint8_t> encode(std::uint8_t type, const std::string& text) {
    return encode(type, text.data(), text.size());
}

// Accumulates received bytes and yields whole messages; fails on an over-long one.
class MessageReader {
public:
    void feed(const std::uint8_t* data, std::size_t size);
    // A whole message, or nullopt when more bytes are needed. Throws on a malformed length.
    std::optional<Message> next();

private:
    std::vector<std::uint8_t> buffer;
    std::size_t taken = 0;  // bytes at the front of `buffer` already handed out
};

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value);
std::uint32_t getU32(const std::uint8_t* p);

}  // namespace control::protocol
