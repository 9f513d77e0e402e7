// The control-link client thread: one per engine. It connects to the control application's
// pipes, announces the engine's format, reads frames, decodes settings into the engine and
// appends received audio to the engine's two stores; it reconnects after every failure for as
// long as the engine lives. This file also owns openWritePipe and the hand-over of writePipe
// between the link thread and the audio thread.
#pragma once

#include <windows.h>

#include <cstddef>

class MinimalAPO;

// link thread: the routine handed to CreateThread, with the engine as parameter. A null
// parameter returns 0 at once.
DWORD WINAPI linkThreadStart(LPVOID parameter);

// link thread: the thread's body; returns 0 once linkRunning has been cleared.
DWORD linkThreadMain(MinimalAPO& engine);

// host control thread, end of initFormat: starts the thread if none runs. When one runs and
// the format it announces has changed, its current connection is ended so that the next one,
// about half a second later, announces the new format.
void linkStart(MinimalAPO& engine);

// host control thread, head of destruction: stops the thread whatever it is blocked in (no
// thread is ever killed), then closes both pipes and the thread handle. Returns once the thread
// has left; it no longer touches the engine.
void linkStop(MinimalAPO& engine);

// writePipe belongs to whoever holds this token. The audio thread only tries it and skips its
// frame when the link thread holds it; the link thread waits for it. (any thread)
bool tryAcquireWritePipe(MinimalAPO& engine);
void releaseWritePipe(MinimalAPO& engine);

// Opens the application's write pipe and stores the result in writePipe, closing a valid
// predecessor. A busy pipe is waited for (up to 5000 ms) when the caller may wait, but not
// opened again: writePipe is then invalid until the next call, as it is when the server runs as
// another user. The pipe is left in non-blocking mode, with no frame tail pending. The caller
// holds the writePipe token.
// (link thread: BusyPipe::wait; audio thread: BusyPipe::skip)
enum class BusyPipe { wait, skip };
void openWritePipe(MinimalAPO& engine, BusyPipe busy);

// Writes what fits of the frame tail left in sendFrame, never waiting; true when nothing is
// left. A failed write closes writePipe (and drops the tail). The caller holds the token.
// (audio thread, link thread)
bool flushPendingSend(MinimalAPO& engine);

// Closes writePipe after a failed write; the next sender opens it again. The caller holds the
// token. (audio thread, link thread)
void closeWritePipe(MinimalAPO& engine);

// link thread: hands one read of the read pipe to the engine: settings frames to
// applySettings, audio frames to their store. Returns false when the read ends the connection
// (2 bytes or fewer; exactly 1 byte also switches processing off).
bool dispatchRead(MinimalAPO& engine, const BYTE* data, std::size_t bytes);

// link thread: the two appends, under their store's lock. Injected audio that would fill the
// store empties it (the payload is dropped too); replacement audio that would fill it is
// dropped and the store keeps what it has.
void appendInjectAudio(MinimalAPO& engine, const BYTE* payload, std::size_t payloadBytes);
void appendReplaceAudio(MinimalAPO& engine, const BYTE* payload, std::size_t payloadBytes);

// The format the thread announces, packed for one atomic hand-over: the sample rate in the low
// 32 bits, then the low 8 bits of the channel count and of the sample width, and a set bit when
// both were non-zero.
UINT64 packLinkFormat(UINT32 sampleRate, UINT32 channelCount, UINT32 bitsPerSample);
