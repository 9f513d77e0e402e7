// A control application in a process of its own, for the tests across bitness: the 64-bit
// tree builds it, the 32-bit tree's plug-in talks to it. It serves both pipes, checks the
// plug-in's format frame, then switches it to the muting effect, and stays until its standard
// input ends. Exit status 0 when the format frame came as expected. With --default-security it
// is an independent application instead: plain pipes made with NULL security attributes, the
// settings sent to each reader as it connects.
#include "PlainPipeServer.h"
#include "TestControlApp.h"

#include <FrameKinds.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using namespace linktest;

const Bytes mono48k = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};
// Effect 17 (mute), processing on.
Bytes muting() { return settingsMessage({17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19); }

void untilInputEnds() {
    char ignored[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), ignored, sizeof ignored, &got, nullptr) && got > 0) {}
}

void ready() {
    std::printf("serving\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool announced = false;
    bool sent = false;
    if (argc > 1 && std::strcmp(argv[1], "--default-security") == 0) {
        PlainPipeServer reading(wire::readPipeName, std::nullopt, muting());
        PlainPipeServer writing(wire::writePipeName, std::nullopt, {});
        sent = reading.ready() && writing.ready();
        ready();
        if (sent && waitUntil([&] { return writing.bytesReceived() >= mono48k.size(); }, 20000)) {
            const Bytes got = writing.received();
            announced = Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(mono48k.size())) == mono48k;
        }
        untilInputEnds();
    } else {
        TestControlApp app;
        ready();
        announced = app.waitForFrames(1, 20000) && app.frames()[0].bytes == mono48k;
        sent = announced && app.send(muting());
        untilInputEnds();
        app.stop();
    }
    std::printf("announced %d sent %d\n", announced ? 1 : 0, sent ? 1 : 0);
    return announced && sent ? 0 : 1;
}
