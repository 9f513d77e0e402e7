#include "transport/ControlProtocol.h"

#include <stdexcept>

namespace control::protocol {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::vector<std::uint8_t> encode(std::uint8_t type, const void* payload, std::size_t size) {
    if (size > maxPayloadBytes) throw std::logic_error("control message too long");
    std::vector<std::uint8_t> out;
    out.reserve(headerBytes + size);
    putU32(out, static_cast<std::uint32_t>(size));
    out.push_back(type);
    const auto* p = static_cast<const std::uint8_t*>(payload);
    out.insert(out.end(), p, p + size);
    return out;
}

void MessageReader::feed(const std::uint8_t* data, std::size_t size) {
    // What was handed out is dropped here, once per feed: erasing each message from the front
    // as it went would move the whole buffer for every one of thousands of small messages.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    taken = 0;
    buffer.insert(buffer.end(), data, data + size);
}

std::optional<Message> MessageReader::next() {
    const std::size_t left = buffer.size() - taken;
    if (left < headerBytes) return std::nullopt;
    const std::uint8_t* at = buffer.data() + taken;
    const std::uint32_t length = getU32(at);
    if (length > maxPayloadBytes) throw std::runtime_error("control message too long");
    if (left < headerBytes + length) return std::nullopt;
    Message m;
    m.type = at[4];
    m.payload.assign(at + headerBytes, at + headerBytes + length);
    taken += headerBytes + length;
    return m;
}

}  // namespace control::protocol
