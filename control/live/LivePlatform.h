// What `velothrix live` does differently on each platform: the backends there are, how the
// process gets ready for real-time work, and what the user is told to pick in a call program.
// LiveLinux.cpp (PipeWire, JACK) and LiveWindows.cpp (WASAPI).
#pragma once

#include <chrono>
#include <memory>

#include "live/AudioBackend.h"
#include "live/Live.h"

namespace control {

// From the stop signal to the end of the process, whatever the audio server does: a service
// manager or a terminal that waits longer than this kills the process without any cleanup.
constexpr auto stopGrace = std::chrono::milliseconds(1500);

// The backend the options ask for or, without --backend, the one to use here; throws
// UsageError for options of another backend, std::runtime_error when no server runs.
BackendKind chooseBackend(const LiveOptions& options);
std::unique_ptr<AudioBackend> makeBackend(BackendKind kind, LiveChain& chain, const BackendOptions& options);
// Held while live runs: what bounds the close after a stop signal and keeps the audio path
// resident (Linux).
std::shared_ptr<void> prepareLiveProcess(int stopFd);
// The line after the start-up message that says what to pick as the microphone; may be empty.
const char* microphoneAdvice(BackendKind kind);
// Throws, with what there is, when the input asked for is not there.
void checkInput(BackendKind kind, const LiveOptions& options);
// `live --remove-microphone` (PipeWire's lasting virtual microphone).
int removeMicrophone();

}  // namespace control
