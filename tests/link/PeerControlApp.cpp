// A control application in a process of its own, for the tests across bitness: the 64-bit
// tree builds it, the 32-bit tree's plug-in talks to it. It serves both pipes, checks the
// plug-in's format frame, then switches it to the muting effect, and stays until its standard
// input ends. Exit status 0 when the format frame came as expected.
#include "TestControlApp.h"

#include <windows.h>

#include <cstdio>

int main() {
    using namespace linktest;
    const Bytes mono48k = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};
    TestControlApp app;
    std::printf("serving\n");
    std::fflush(stdout);
    const bool announced = app.waitForFrames(1, 20000) && app.frames()[0].bytes == mono48k;
    // Effect 17 (mute), processing on.
    const bool sent = announced && app.send(settingsMessage({17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19));
    char ignored[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), ignored, sizeof ignored, &got, nullptr) && got > 0) {}
    app.stop();
    std::printf("announced %d sent %d\n", announced ? 1 : 0, sent ? 1 : 0);
    return announced && sent ? 0 : 1;
}
