/*
 * Sends three requests over a ControlConnection as small binary messages and waits in expectReply
 * for the answers. An injection is a sequence of begin, audio chunks and end, while a recording
 * and a calibration each open with one question and one answer.
 */
#include "serve/ServeClient.h"

#include <algorithm>
#include <stdexcept>

namespace control {

std::string calibrate(ControlConnection& c, int milliseconds) {
    std::vector<std::uint8_t> ask;
    protocol::putU32(ask, static_cast<std::uint32_t>(milliseconds));
    c.send(protocol::calibrate, ask.data(), ask.size());
    // The wait covers the measuring itself plus 10000 more: a request for 3000 passes 13000.
    return c.expectReply(milliseconds + 10000).text();
}

std::string sendInjection(ControlConnection& c, const std::vector<float>& mono, int sampleRateHz,
                          std::optional<std::uint8_t> gainPercent) {
    std::vector<std::uint8_t> begin;
    protocol::putU32(begin, static_cast<std::uint32_t>(sampleRateHz));
    // A flag byte, then the value, so a gain of 0 (1, 0) differs from no gain given (0, 0).
    begin.push_back(gainPercent ? 1 : 0);
    begin.push_back(gainPercent.value_or(0));
    c.send(protocol::injectBegin, begin.data(), begin.size());
    c.expectReply();
    // A float takes 4 bytes, so no sample is split across two messages.
    const std::size_t chunk = protocol::maxPayloadBytes / 4;
    for (std::size_t i = 0; i < mono.size(); i += chunk) {
        const std::size_t n = std::min(chunk, mono.size() - i);
        c.send(protocol::injectAudio, mono.data() + i, n * 4);
    }
    c.send(protocol::injectEnd, std::string());
    return c.expectReply().text();
}

RecordFormat beginRecording(ControlConnection& c, int instance) {
    std::vector<std::uint8_t> ask;
    protocol::putU32(ask, static_cast<std::uint32_t>(instance));
    // Until the client leaves: the caller counts frames itself, as only the answer gives the rate.
    protocol::putU32(ask, 0);
    c.send(protocol::recordBegin, ask.data(), ask.size());
    const protocol::Message format = c.expectReply();
    // Byte 0 holds the channels and bytes 2 to 5 the rate, so the size check keeps both reads
    // inside the payload.
    if (format.type != protocol::recordFormat || format.payload.size() != 6) {
        throw std::runtime_error("`velothrix serve` answered an unexpected message");
    }
    RecordFormat f;
    f.channels = format.payload[0];
    f.sampleRateHz = static_cast<int>(protocol::getU32(format.payload.data() + 2));
    if (f.channels < 1 || f.sampleRateHz < 1)
        throw std::runtime_error("the plug-in instance announced no usable format");
    return f;
}

}  // namespace control
