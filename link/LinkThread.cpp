#include "LinkThread.h"

#include "FrameKinds.h"
#include "SettingsDecoder.h"
#include "WireProtocol.h"

#include <MinimalAPO.h>
#include <PipeOwner.h>
#include <PipeWait.h>

#include <cmath>
#include <chrono>
#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr DWORD busyWaitMs = 5000;

// The pause after a failed open (about 0.1 s) and after a connection ends (about 0.5 s).
constexpr DWORD shortPauseMs = 101;
constexpr DWORD longPauseMs = 510;

constexpr UINT64 formatSetBit = UINT64{1} << 48;
// How long, in 1 ms steps, a format change keeps cancelling until the link thread has taken it.
constexpr int reconnectCancelAttempts = 200;

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Identification only: the server may learn who the plug-in runs as, never act as it. Pipe names
// are global, so a server of another user is no server of ours: it is closed and reported as a
// missing pipe, which the caller's pause and retry already handle.
HANDLE openApplicationPipe(LPCSTR pipeName, DWORD access) {
    const HANDLE pipe = CreateFileA(pipeName, access | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (!valid(pipe) || win32::pipeServerIsOwnUser(pipe)) return pipe;
    CloseHandle(pipe);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

bool running(const MinimalAPO& engine) { return engine.linkRunning.load(relaxed) != 0; }

// Acquire pairs with linkStart's release: a request taken here comes with the new format.
void meetReconnectRequest(MinimalAPO& engine) { engine.linkReconnect.exchange(0, std::memory_order_acquire); }

// A pause between connection attempts, in one wait that a stop ends early: 32 idle instances
// woken every millisecond cost a fifth of a core. Nothing is waiting for the thread here, so a
// pending reconnect request is already met: the next connection announces the current format.
// After an open that found no server at `awaitedPipe`, the platform may wait instead until a
// server can be there: the attempts it leaves out could only have failed, unseen by anyone.
void pause(MinimalAPO& engine, DWORD pauseMs, LPCSTR awaitedPipe = nullptr) {
    using Clock = std::chrono::steady_clock;
    // Pauses end on a shared grid, within half a step of their length: the idle instances of a
    // process then wake together, in one timer interrupt, instead of each on its own.
    constexpr auto gridStep = std::chrono::milliseconds(100);
    const auto earliest = Clock::now() + std::chrono::milliseconds(pauseMs) - gridStep / 2;
    const auto until =
        Clock::time_point(std::chrono::ceil<std::chrono::milliseconds>(earliest.time_since_epoch()) + gridStep -
                          std::chrono::ceil<std::chrono::milliseconds>(earliest.time_since_epoch()) % gridStep);
    for (;;) {
        meetReconnectRequest(engine);
        if (!running(engine)) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        const DWORD woken = awaitedPipe != nullptr
                                ? win32::waitForPipeServer(awaitedPipe, engine.linkWake, static_cast<DWORD>(left))
                                : WaitForSingleObject(engine.linkWake, static_cast<DWORD>(left));
        if (woken == WAIT_TIMEOUT) return;
        if (woken == WAIT_FAILED) Sleep(static_cast<DWORD>(left));
    }
}

// The audio thread holds the token only for one open and one write; the link thread polls for
// it so that a stop or a reconnect request still gets through.
bool acquireWritePipeForLink(MinimalAPO& engine) {
    while (!tryAcquireWritePipe(engine)) {
        if (!running(engine) || engine.linkReconnect.load(relaxed) != 0) return false;
        Sleep(1);
    }
    return true;
}

bool setPipeMode(HANDLE pipe, DWORD mode) { return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != FALSE; }

// The link thread's write waits as long as the application takes to read it (a stop or a
// reconnect request cancels it). A tail the audio thread left goes first, so that frames never
// interleave on the pipe.
bool writeWaiting(MinimalAPO& engine, HANDLE pipe, const BYTE* frame, DWORD bytes) {
    if (!setPipeMode(pipe, PIPE_READMODE_BYTE | PIPE_WAIT)) return false;
    DWORD written = 0;
    bool ok = true;
    if (engine.sendPendingBytes > 0) {
        ok = WriteFile(pipe, engine.sendFrame + engine.sendPendingAt, engine.sendPendingBytes, &written, nullptr) !=
             FALSE;
        engine.sendPendingBytes = 0;
    }
    ok = ok && WriteFile(pipe, frame, bytes, &written, nullptr) != FALSE;
    return setPipeMode(pipe, PIPE_READMODE_BYTE | PIPE_NOWAIT) && ok;
}

void announce(MinimalAPO& engine) {
    if (!acquireWritePipeForLink(engine)) return;
    if (!valid(engine.writePipe.load(relaxed))) openWritePipe(engine, BusyPipe::wait);
    const UINT64 format = engine.linkFormat.load(relaxed);
    const HANDLE pipe = engine.writePipe.load(relaxed);
    if (valid(pipe) && (format & formatSetBit) != 0) {
        BYTE frame[wire::formatFrameBytes];
        wire::buildFormatFrame(frame, static_cast<UINT32>((format >> 32) & 0xFF),
                               static_cast<UINT32>((format >> 40) & 0xFF), static_cast<UINT32>(format & 0xFFFFFFFFu));
        if (!writeWaiting(engine, pipe, frame, sizeof frame)) closeWritePipe(engine);
    }
    releaseWritePipe(engine);
}

void closeReadPipe(MinimalAPO& engine) {
    if (valid(engine.readPipe)) CloseHandle(engine.readPipe);
    engine.readPipe = INVALID_HANDLE_VALUE;
}

// Reads until the connection ends. readBuffer is the thread's own; lastError follows every
// first read of a read step except one after which the thread found itself stopped.
void readFrames(MinimalAPO& engine, BYTE* readBuffer, DWORD& lastError) {
    bool stopAfterRead = false;
    for (;;) {
        if (engine.linkReconnect.load(relaxed) != 0) return;
        DWORD got = 0;
        const BOOL ok = ReadFile(engine.readPipe, readBuffer, static_cast<DWORD>(wire::readBufferBytes), &got, nullptr);
        std::size_t total = got;
        if (!running(engine)) return;
        lastError = GetLastError();
        if (!ok && lastError != ERROR_MORE_DATA) return;
        if (!ok) {
            // The pipe delivers messages and this one is longer than the read: keep reading the
            // same message into the rest of the buffer, then parse it as one read.
            while (total < wire::readBufferBytes) {
                DWORD more = 0;
                const BOOL moreOk = ReadFile(engine.readPipe, readBuffer + total,
                                             static_cast<DWORD>(wire::readBufferBytes - total), &more, nullptr);
                total += more;
                if (moreOk || GetLastError() != ERROR_MORE_DATA) break;
                if (!running(engine)) {
                    stopAfterRead = true;
                    break;
                }
            }
        }
        if (!dispatchRead(engine, readBuffer, total)) return;
        if (stopAfterRead) return;
    }
}

}  // namespace

bool tryAcquireWritePipe(MinimalAPO& engine) {
    return engine.writePipeBusy.exchange(1, std::memory_order_acquire) == 0;
}

void releaseWritePipe(MinimalAPO& engine) { engine.writePipeBusy.store(0, std::memory_order_release); }

UINT64 packLinkFormat(UINT32 sampleRate, UINT32 channelCount, UINT32 bitsPerSample) {
    UINT64 packed = sampleRate;
    packed |= UINT64{channelCount & 0xFFu} << 32;
    packed |= UINT64{bitsPerSample & 0xFFu} << 40;
    if (channelCount != 0 && bitsPerSample != 0) packed |= formatSetBit;
    return packed;
}

// link thread, audio thread (token held)
void openWritePipe(MinimalAPO& engine, BusyPipe busy) {
    HANDLE opened = openApplicationPipe(wire::writePipeName, GENERIC_WRITE);
    if (!valid(opened) && busy == BusyPipe::wait && GetLastError() == ERROR_PIPE_BUSY) {
        WaitNamedPipeA(wire::writePipeName, busyWaitMs);
    }
    // A pipe that cannot be made non-blocking would let a stalled application stop the audio
    // thread: it is not used.
    if (valid(opened) && !setPipeMode(opened, PIPE_READMODE_BYTE | PIPE_NOWAIT)) {
        CloseHandle(opened);
        opened = INVALID_HANDLE_VALUE;
    }
    const HANDLE previous = engine.writePipe.load(relaxed);
    if (valid(previous)) CloseHandle(previous);
    engine.writePipe.store(opened, relaxed);
    engine.sendPendingBytes = 0;
}

// audio thread, link thread (token held)
void closeWritePipe(MinimalAPO& engine) {
    const HANDLE pipe = engine.writePipe.exchange(INVALID_HANDLE_VALUE, relaxed);
    if (valid(pipe)) CloseHandle(pipe);
    engine.sendPendingBytes = 0;
}

// audio thread, link thread (token held)
bool flushPendingSend(MinimalAPO& engine) {
    if (engine.sendPendingBytes == 0) return true;
    DWORD written = 0;
    if (!WriteFile(engine.writePipe.load(relaxed), engine.sendFrame + engine.sendPendingAt, engine.sendPendingBytes,
                   &written, nullptr)) {
        closeWritePipe(engine);
        return false;
    }
    engine.sendPendingAt += written;
    engine.sendPendingBytes -= written;
    return engine.sendPendingBytes == 0;
}

// link thread
void appendInjectAudio(MinimalAPO& engine, const BYTE* payload, std::size_t payloadBytes) {
    if (payloadBytes == 0) return;
    EnterCriticalSection(&engine.injectLock);
    const auto fill = static_cast<std::size_t>(engine.injectFill);
    if (fill + payloadBytes >= wire::audioStoreBytes) {
        std::memset(engine.injectBuffer, 0, wire::audioStoreBytes);
        engine.injectFill = 0;
    } else {
        std::memcpy(engine.injectBuffer + fill, payload, payloadBytes);
        engine.injectFill = static_cast<INT32>(fill + payloadBytes);
    }
    LeaveCriticalSection(&engine.injectLock);
}

// link thread
void appendReplaceAudio(MinimalAPO& engine, const BYTE* payload, std::size_t payloadBytes) {
    if (payloadBytes == 0 || payloadBytes % sizeof(float) != 0) return;
    EnterCriticalSection(&engine.replaceLock);
    const auto fill = static_cast<std::size_t>(engine.replaceFill);
    if (fill + payloadBytes < wire::audioStoreBytes) {
        // The samples go to the host as they are: a NaN or an infinity from the application
        // enters as silence.
        for (std::size_t at = 0; at < payloadBytes; at += sizeof(float)) {
            float sample;
            std::memcpy(&sample, payload + at, sizeof sample);
            if (!std::isfinite(sample)) sample = 0.0f;
            std::memcpy(engine.replaceBuffer + fill + at, &sample, sizeof sample);
        }
        engine.replaceFill = static_cast<INT32>(fill + payloadBytes);
    }
    LeaveCriticalSection(&engine.replaceLock);
}

// link thread
bool dispatchRead(MinimalAPO& engine, const BYTE* data, std::size_t bytes) {
    if (bytes <= wire::shortReadBytes) {
        if (bytes == wire::disableReadBytes) engine.engineEnabled.store(0, relaxed);
        return false;
    }
    wire::forEachFrame(data, bytes, [&engine](const BYTE* body, std::size_t length) {
        switch (body[0]) {
            case wire::kindInjectAudio: appendInjectAudio(engine, body + 1, length - 1); break;
            case wire::kindReplaceAudio: appendReplaceAudio(engine, body + 1, length - 1); break;
            default: applySettings(engine, body, static_cast<INT32>(length)); break;
        }
    });
    return true;
}

// link thread
DWORD linkThreadMain(MinimalAPO& engine) {
    BYTE readBuffer[wire::readBufferBytes];
    DWORD lastError = 0;
    engine.readPipe = INVALID_HANDLE_VALUE;

    while (running(engine)) {
        meetReconnectRequest(engine);
        engine.readPipe = openApplicationPipe(wire::readPipeName, GENERIC_READ);
        lastError = GetLastError();
        if (!valid(engine.readPipe) && lastError != ERROR_PIPE_BUSY) {
            pause(engine, shortPauseMs, wire::readPipeName);
            continue;
        }
        // A successful wait is not followed by a second open: this connection runs without a
        // read handle, its first read fails at once and the long pause follows.
        if (lastError == ERROR_PIPE_BUSY && !WaitNamedPipeA(wire::readPipeName, busyWaitMs)) {
            pause(engine, shortPauseMs);
            continue;
        }

        if (running(engine)) announce(engine);
        readFrames(engine, readBuffer, lastError);

        // Closed whatever the error: a broken connection's handle is still ours to release.
        closeReadPipe(engine);
        pause(engine, longPauseMs);
    }
    engine.linkThreadActive.store(0, std::memory_order_release);
    return 0;
}

// link thread
DWORD WINAPI linkThreadStart(LPVOID parameter) {
    if (parameter == nullptr) return 0;
    return linkThreadMain(*static_cast<MinimalAPO*>(parameter));
}

// host control thread
void linkStart(MinimalAPO& engine) {
    const UINT64 format = packLinkFormat(engine.sampleRate, engine.channelCount, engine.bitsPerSample);
    if (engine.linkThreadHandle != nullptr) {
        if (engine.linkFormat.exchange(format, relaxed) == format) return;
        // The cancel ends the call the thread is blocked in, or its next one when it is between
        // two calls; the request makes sure that call is not followed by another read.
        engine.linkReconnect.store(1, std::memory_order_release);
        // A cancel that lands between the thread's check of the request and its next blocking
        // read is lost where the platform keeps no pending cancel, and that read would wait for
        // ever: it is repeated until the thread has taken the request, within a bound. A pause
        // is woken to take it at once.
        SetEvent(engine.linkWake);
        for (int attempt = 0; attempt < reconnectCancelAttempts; ++attempt) {
            CancelSynchronousIo(engine.linkThreadHandle);
            if (engine.linkReconnect.load(std::memory_order_acquire) == 0) break;
            Sleep(1);
        }
        return;
    }
    engine.linkFormat.store(format, relaxed);
    // Without its wake-up event the thread could not pause; the plug-in then runs without a link,
    // as it does when the thread cannot be started.
    engine.linkWake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (engine.linkWake == nullptr) return;
    // Set here rather than by the thread: a destruction that follows before the thread first
    // runs must still find the stop request standing.
    engine.linkRunning.store(1, relaxed);
    engine.linkThreadActive.store(1, relaxed);
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, linkThreadStart, &engine, 0, &id);
    if (thread == nullptr) {
        engine.linkRunning.store(0, relaxed);
        engine.linkThreadActive.store(0, relaxed);
        CloseHandle(engine.linkWake);
        engine.linkWake = nullptr;
        return;
    }
    engine.linkThreadId = id;
    engine.linkThreadHandle = thread;
}

// host control thread
void linkStop(MinimalAPO& engine) {
    engine.linkRunning.store(0, relaxed);
    if (engine.linkWake != nullptr) SetEvent(engine.linkWake);
    if (engine.linkThreadHandle != nullptr) {
        // A cancel only reaches a call already in progress, so it is repeated until the thread
        // has left: it may be between two blocking calls when the first one arrives.
        do {
            CancelSynchronousIo(engine.linkThreadHandle);
        } while (WaitForSingleObject(engine.linkThreadHandle, 1) != WAIT_OBJECT_0);
        CloseHandle(engine.linkThreadHandle);
        engine.linkThreadHandle = nullptr;
        engine.linkThreadId = 0;
    }
    if (engine.linkWake != nullptr) {
        CloseHandle(engine.linkWake);
        engine.linkWake = nullptr;
    }
    closeReadPipe(engine);
    // Nobody else holds the token now: the thread is gone and hosts do not process while they
    // close an effect.
    closeWritePipe(engine);
}
