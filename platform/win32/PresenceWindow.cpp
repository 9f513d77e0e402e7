/*
 * Turns connections on a listening socket into handler calls, using a fixed 24-byte record.
 * Opening starts the listener and then a thread that accepts one connection at a time, gathers
 * bytes until a record is full, decodes it and passes it on. Closing wakes that thread through the
 * server's stop signal and joins it before the socket goes away.
 */
#include "PresenceWindow.h"

#include <cstring>
#include <string>
#include <utility>

namespace win32 {

namespace {

// Lowest byte first, whatever the host order: 0x0102 over 4 bytes gives 02 01 00 00. The count
// must not exceed 8, the width of the value.
void putLittleEndian(BYTE* out, UINT64 value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

UINT64 getLittleEndian(const BYTE* in, std::size_t bytes) {
    UINT64 value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Widened before the shift, because a BYTE promotes to int and could not be shifted by 32
        // or more.
        value |= static_cast<UINT64>(in[i]) << (8 * i);
    }
    return value;
}

// A sender gets this long per read; a connection that stalls is dropped so the next one is heard.
constexpr int readTimeoutMs = 1000;
// Senders put one record on a connection; a few more are tolerated, a flood is not.
constexpr int maxRecordsPerConnection = 16;

}  // namespace

// Kind fills bytes 0 to 3, message 4 to 7, wParam 8 to 15 and lParam 16 to 23. An lParam of -1
// becomes eight FF bytes.
void encodePresenceRecord(const PresenceRecord& record, BYTE (&bytes)[presenceRecordBytes]) {
    putLittleEndian(bytes, record.kind, 4);
    putLittleEndian(bytes + 4, record.message, 4);
    putLittleEndian(bytes + 8, record.wParam, 8);
    putLittleEndian(bytes + 16, static_cast<UINT64>(record.lParam), 8);
}

bool decodePresenceRecord(const BYTE (&bytes)[presenceRecordBytes], PresenceRecord& record) {
    const auto kind = static_cast<UINT32>(getLittleEndian(bytes, 4));
    // Also refuses closeRequested, so no peer can send it. The record is untouched on failure.
    if (kind != PresenceRecord::postedMessage && kind != PresenceRecord::bringForward) {
        return false;
    }
    record.kind = static_cast<PresenceRecord::Kind>(kind);
    record.message = static_cast<UINT32>(getLittleEndian(bytes + 4, 4));
    record.wParam = getLittleEndian(bytes + 8, 8);
    record.lParam = static_cast<INT64>(getLittleEndian(bytes + 16, 8));
    return true;
}

PresenceWindow::~PresenceWindow() { close(); }

bool PresenceWindow::open(std::string_view className, Handler handler, DWORD& error) {
    if (isOpen()) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!server.listenSocket(className, error)) {
        return false;
    }
    // Set before the thread starts, so serve() reads it without a lock.
    onRecord = std::move(handler);
    stopping.store(false, std::memory_order_relaxed);
    thread = std::thread([this] { serve(); });
    error = ERROR_SUCCESS;
    return true;
}

void PresenceWindow::close() {
    if (thread.joinable()) {
        stopping.store(true, std::memory_order_relaxed);
        // The flag alone cannot wake a thread blocked in accept or a read; this does, and the join
        // must follow it.
        server.stop();
        thread.join();
    }
    server.close();
}

// presence thread
void PresenceWindow::serve() {
    while (!stopping.load(std::memory_order_relaxed)) {
        PipeConnection connection;
        const Io accepted = server.accept(connection, -1);
        if (accepted == Io::cancelled || accepted == Io::failed) {
            return;
        }
        if (accepted != Io::ok) {
            continue;
        }
        BYTE pending[presenceRecordBytes];
        std::size_t filled = 0;
        int records = 0;
        while (records < maxRecordsPerConnection) {
            std::size_t got = 0;
            // Asks only for what the current record lacks, so a read never runs into the next one:
            // after 10 bytes it asks for 14.
            const Io read = connection.readSome(pending + filled, presenceRecordBytes - filled, got, readTimeoutMs);
            if (read == Io::cancelled) {
                return;
            }
            if (read != Io::ok) {
                break;
            }
            filled += got;
            if (filled == presenceRecordBytes) {
                filled = 0;
                // Counted even when decoding fails, so a full record of unknown kind uses up the
                // limit and is not taken for a probe.
                ++records;
                PresenceRecord record;
                if (decodePresenceRecord(pending, record) && onRecord) {
                    onRecord(record);
                }
            }
        }
        if (records == 0) {
            probes.fetch_add(1, std::memory_order_acq_rel);
        }
    }
}

void PresenceWindow::bringForward() {}

}  // namespace win32
