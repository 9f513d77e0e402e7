// Windows only: pipe names are global there, so another user of the machine can serve the
// plug-in's pipes first. Such a server (its instances owned by anyone but this user) must be
// treated as no server at all, on both pipes and from both threads that open them, while the
// application's own owner-only server is taken.
#include <EngineFixture.h>
#include "TestControlApp.h"

#include <AudioExchange.h>
#include <FrameKinds.h>
#include <LinkThread.h>
#include <PipeOwner.h>
#include <PipeServer.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace linktest;
using testsupport::EnginePtr;
using testsupport::makeEngine;

namespace {

std::string thisUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    char* text = nullptr;
    if (!got || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) return {};
    std::string sid(text);
    LocalFree(text);
    return sid;
}

// Owners another user's server could give its instances. Wine lets a process name any of them;
// each instance still lets this user in, so only the owner tells it from ours.
struct ForeignOwner {
    const char* what;
    const char* sddlOwner;
};
constexpr ForeignOwner foreignOwners[] = {
    {"everyone", "WD"},
    {"local system", "SY"},
    {"administrators", "BA"},
};

// A descriptor owned by `sddlOwner` that grants this user full access.
class Descriptor {
public:
    explicit Descriptor(const std::string& sddlOwner) {
        const std::string sddl = "O:" + sddlOwner + "D:(A;;GA;;;" + thisUserSid() + ")";
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
    }
    ~Descriptor() { LocalFree(descriptor); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool valid() const { return descriptor != nullptr; }
    SECURITY_ATTRIBUTES attributes() const { return {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE}; }

private:
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// Serves one pipe name with instances under a foreign owner, one client at a time: sends each
// client `greeting`, then counts what the client sends until it ends the connection.
class ForeignServer {
public:
    ForeignServer(const char* pipeName, const std::string& sddlOwner, Bytes hello)
        : name(pipeName), descriptor(sddlOwner), greeting(std::move(hello)) {
        // The first instance is there before the constructor returns, so a client may come at once.
        const HANDLE first = descriptor.valid() ? createInstance() : INVALID_HANDLE_VALUE;
        if (first != INVALID_HANDLE_VALUE) serving = std::thread([this, first] { serve(first); });
    }
    ~ForeignServer() {
        SetEvent(stopEvent);
        if (serving.joinable()) serving.join();
        CloseHandle(stopEvent);
        CloseHandle(ioEvent);
    }
    ForeignServer(const ForeignServer&) = delete;
    ForeignServer& operator=(const ForeignServer&) = delete;

    bool ready() const { return serving.joinable(); }
    // Connections the client closed from its side.
    std::size_t dropped() const { return droppedByClient.load(); }
    std::size_t bytesReceived() const { return received.load(); }

private:
    enum class Wait { done, failed, stopped };

    // One overlapped call's end, or the stop (the call is then taken back).
    Wait finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& moved) {
        if (!started && GetLastError() != ERROR_IO_PENDING) return Wait::failed;
        HANDLE waits[] = {ioEvent, stopEvent};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
            return Wait::stopped;
        }
        return GetOverlappedResult(pipe, &overlapped, &moved, FALSE) ? Wait::done : Wait::failed;
    }

    HANDLE createInstance() {
        SECURITY_ATTRIBUTES attributes = descriptor.attributes();
        return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &attributes);
    }

    // The next instance is made before a dropped client is counted: a client that comes back at
    // once always finds one.
    void serve(HANDLE pipe) {
        while (pipe != INVALID_HANDLE_VALUE) {
            const Served served = serveOne(pipe);
            const HANDLE next = served == Served::stopped ? INVALID_HANDLE_VALUE : createInstance();
            CloseHandle(pipe);
            if (served == Served::dropped) droppedByClient.fetch_add(1);
            pipe = next;
        }
    }

    enum class Served { dropped, failed, stopped };

    Served serveOne(HANDLE pipe) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent;
        DWORD moved = 0;
        const BOOL connectedAtOnce = ConnectNamedPipe(pipe, &overlapped);
        const DWORD error = connectedAtOnce ? ERROR_SUCCESS : GetLastError();
        // ERROR_NO_DATA: the client came and left before the server looked.
        if (error == ERROR_NO_DATA) return Served::dropped;
        if (error != ERROR_PIPE_CONNECTED) {
            SetLastError(error);
            const Wait connect = finish(pipe, overlapped, connectedAtOnce, moved);
            if (connect == Wait::stopped) return Served::stopped;
            if (connect == Wait::failed) return Served::failed;
        }
        if (!greeting.empty()) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = ioEvent;
            const BOOL wrote =
                WriteFile(pipe, greeting.data(), static_cast<DWORD>(greeting.size()), nullptr, &overlapped);
            if (finish(pipe, overlapped, wrote, moved) == Wait::stopped) return Served::stopped;
        }
        for (;;) {
            BYTE buffer[4096];
            overlapped = OVERLAPPED{};
            overlapped.hEvent = ioEvent;
            const BOOL read = ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
            const Wait outcome = finish(pipe, overlapped, read, moved);
            if (outcome == Wait::stopped) return Served::stopped;
            if (outcome == Wait::failed) return Served::dropped;
            received.fetch_add(moved);
        }
    }

    const char* name;
    Descriptor descriptor;
    Bytes greeting;
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<std::size_t> droppedByClient{0};
    std::atomic<std::size_t> received{0};
    std::thread serving;
};

// Effect 6 and processing on: what a server that the link listened to would leave behind.
Bytes processingOn() { return settingsMessage({6, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19); }

HANDLE openPipe(const char* pipeName, DWORD access) {
    return CreateFileA(pipeName, access | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

}  // namespace

// The check itself, on client handles of instances with each owner.
TEST(PipeOwnerCheck, OnlyThisUsersInstancesPass) {
    win32::PipeServer ours;
    DWORD error = 0;
    ASSERT_TRUE(ours.listen(wire::readPipeName, error)) << error;
    const HANDLE own = openPipe(wire::readPipeName, GENERIC_READ);
    ASSERT_NE(own, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(win32::pipeServerIsOwnUser(own));
    CloseHandle(own);
    ours.close();

    for (const ForeignOwner& owner : foreignOwners) {
        SCOPED_TRACE(owner.what);
        Descriptor descriptor(owner.sddlOwner);
        ASSERT_TRUE(descriptor.valid());
        SECURITY_ATTRIBUTES attributes = descriptor.attributes();
        const HANDLE server =
            CreateNamedPipeA(wire::readPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, &attributes);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        const HANDLE client = openPipe(wire::readPipeName, GENERIC_READ);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << "the instance lets this user in: " << GetLastError();
        EXPECT_FALSE(win32::pipeServerIsOwnUser(client));
        CloseHandle(client);
        CloseHandle(server);
    }
}

// Another user's server on both pipes is never read from and never announced to; the link
// keeps retrying as it does for missing pipes, and takes the application's own server as soon as
// that one is there.
TEST(ForeignPipeOwner, TheLinkTalksOnlyToThisUsersServer) {
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();
    const UINT8 effectBefore = engine->effectId.load();
    const UINT8 enabledBefore = engine->engineEnabled.load();
    bool started = false;
    for (const ForeignOwner& owner : foreignOwners) {
        SCOPED_TRACE(owner.what);
        ForeignServer reading(wire::readPipeName, owner.sddlOwner, processingOn());
        ForeignServer writing(wire::writePipeName, owner.sddlOwner, {});
        ASSERT_TRUE(reading.ready() && writing.ready());
        if (!started) engine->initFormat(48000, 1, 32, 480);
        started = true;
        // Two refusals show the refusal is the missing-pipe path: pause, then try again.
        ASSERT_TRUE(waitUntil([&] { return reading.dropped() >= 2; }));
        EXPECT_EQ(engine->engineEnabled.load(), enabledBefore) << "settings from another user's server were applied";
        EXPECT_EQ(engine->effectId.load(), effectBefore);
        EXPECT_EQ(writing.bytesReceived(), 0u) << "the format went to another user's server";
        EXPECT_EQ(reading.bytesReceived(), 0u);
    }

    TestControlApp app;
    ASSERT_TRUE(app.waitForFrames(1));
    ASSERT_TRUE(app.waitForReadConnections(1));
    ASSERT_TRUE(app.send(processingOn()));
    EXPECT_TRUE(waitUntil([&] { return engine->engineEnabled.load() == 1; }));
    EXPECT_EQ(engine->effectId.load(), 6);
}

// The write pipe is opened by the audio thread as well as by the link thread's announcement:
// neither keeps another user's server, and neither sends it a byte.
TEST(ForeignPipeOwner, NeitherOpenerKeepsAForeignWritePipe) {
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();
    engine->channelCount = 1;
    engine->sampleRate = 48000;
    std::vector<float> input(480, 0.25f), output(480);
    struct Opener {
        const char* what;
        void (*open)(MinimalAPO&, std::vector<float>&, std::vector<float>&);
    };
    const Opener openers[] = {
        {"audio thread",
         [](MinimalAPO& e, std::vector<float>& in, std::vector<float>& out) {
             BlockState block;
             block.input = in.data();
             block.output = out.data();
             block.frames = 480;
             exchangeAudio(e, block);
         }},
        {"link thread",
         [](MinimalAPO& e, std::vector<float>&, std::vector<float>&) {
             ASSERT_TRUE(tryAcquireWritePipe(e));
             openWritePipe(e, BusyPipe::wait);
             releaseWritePipe(e);
         }},
    };
    for (const Opener& opener : openers) {
        for (const ForeignOwner& owner : foreignOwners) {
            SCOPED_TRACE(std::string(opener.what) + ", " + owner.what);
            ForeignServer writing(wire::writePipeName, owner.sddlOwner, {});
            ASSERT_TRUE(writing.ready());
            for (int attempt = 0; attempt < 2; ++attempt) {
                const std::size_t before = writing.dropped();
                opener.open(*engine, input, output);
                EXPECT_EQ(engine->writePipe.load(), INVALID_HANDLE_VALUE);
                ASSERT_TRUE(waitUntil([&] { return writing.dropped() > before; })) << "the opener never reached it";
            }
            EXPECT_EQ(writing.bytesReceived(), 0u);
        }

        SCOPED_TRACE(std::string(opener.what) + ", this user's server");
        win32::PipeServer ours;
        DWORD error = 0;
        ASSERT_TRUE(ours.listen(wire::writePipeName, error)) << error;
        opener.open(*engine, input, output);
        EXPECT_NE(engine->writePipe.load(), INVALID_HANDLE_VALUE);
        closeWritePipe(*engine);
    }
}
