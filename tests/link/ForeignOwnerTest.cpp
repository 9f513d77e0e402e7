// Windows only: pipe names are global there, so another user of the machine can serve the
// plug-in's pipes first. Such a server (its instances owned by Everyone or another user) must be
// treated as no server at all, on both pipes and from both threads that open them; a server
// whose owner only this user or a privileged creator can give is taken: the application's own,
// an administrator's or a service's, one owned by a group this user's token may assign, and one
// made with default security, as an independent control application makes its pipes.
#include <EngineFixture.h>
#include "PlainPipeServer.h"
#include "TestControlApp.h"

#include <AudioExchange.h>
#include <FrameKinds.h>
#include <LinkThread.h>
#include <PipeOwner.h>
#include <PipeSecurity.h>
#include <PipeServer.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

using namespace linktest;
using testsupport::EnginePtr;
using testsupport::makeEngine;

namespace {

// A group of this process's token that may be assigned as owner, other than Administrators
// (under Wine: its users' group, the token's default owner).
std::string ownerGroupSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::vector<unsigned char> groups(64 * 1024);
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenGroups, groups.data(), static_cast<DWORD>(groups.size()), &size);
    CloseHandle(token);
    if (!got) return {};
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = list->Groups[i];
        if ((group.Attributes & SE_GROUP_OWNER) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0 ||
            IsWellKnownSid(group.Sid, WinBuiltinAdministratorsSid)) {
            continue;
        }
        char* text = nullptr;
        if (!ConvertSidToStringSidA(group.Sid, &text)) return {};
        std::string sid(text);
        LocalFree(text);
        return sid;
    }
    return {};
}

// Another user of this user's domain: the last part of the SID one higher.
std::string anotherUserSid() {
    std::string sid = thisUserSid();
    const std::size_t dash = sid.rfind('-');
    if (dash == std::string::npos) return {};
    return sid.substr(0, dash + 1) + std::to_string(std::stoul(sid.substr(dash + 1)) + 1);
}

// The owners a server's instances may have, and whether the plug-in takes such a server. An
// empty owner is none: NULL security attributes, the system's default owner. Wine lets a
// process name any owner; each instance still lets this user in, so only the owner tells them
// apart.
struct OwnerCase {
    const char* what;
    std::optional<std::string> (*sddlOwner)();
    bool trusted;
};
const OwnerCase ownerCases[] = {
    {"this user", [] { return std::optional<std::string>(thisUserSid()); }, true},
    {"administrators", [] { return std::optional<std::string>("BA"); }, true},
    {"local system", [] { return std::optional<std::string>("SY"); }, true},
    {"a group this token may assign as owner", [] { return std::optional<std::string>(ownerGroupSid()); }, true},
    {"default security", [] { return std::optional<std::string>(); }, true},
    {"everyone", [] { return std::optional<std::string>("WD"); }, false},
    {"another user", [] { return std::optional<std::string>(anotherUserSid()); }, false},
};

// Effect 6 and processing on: what a server that the link listened to would leave behind.
Bytes processingOn() { return settingsMessage({6, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19); }

HANDLE openPipe(const char* pipeName, DWORD access) {
    return CreateFileA(pipeName, access | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

}  // namespace

// The check itself, on client handles of instances with each owner, and of the application's
// own server.
TEST(PipeOwnerCheck, TrustedOwnersPassOthersAreRefused) {
    win32::PipeServer ours;
    DWORD error = 0;
    ASSERT_TRUE(ours.listen(wire::readPipeName, error)) << error;
    const HANDLE own = openPipe(wire::readPipeName, GENERIC_READ);
    ASSERT_NE(own, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(win32::pipeServerIsOwnUser(own));
    CloseHandle(own);
    ours.close();

    for (const OwnerCase& c : ownerCases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> owner = c.sddlOwner();
        ASSERT_TRUE(!owner || !owner->empty()) << "no such owner here";
        std::optional<OwnedDescriptor> descriptor;
        SECURITY_ATTRIBUTES attributes{};
        if (owner) {
            descriptor.emplace(*owner);
            ASSERT_TRUE(descriptor->valid());
            attributes = descriptor->attributes();
        }
        const HANDLE server = CreateNamedPipeA(wire::readPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                               owner ? &attributes : nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        const HANDLE client = openPipe(wire::readPipeName, GENERIC_READ);
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << "the instance lets this user in: " << GetLastError();
        EXPECT_EQ(win32::pipeServerIsOwnUser(client), c.trusted);
        CloseHandle(client);
        CloseHandle(server);
    }
    // The pseudo-handles of this process and thread, which have an owner too.
    EXPECT_FALSE(win32::pipeServerIsOwnUser(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win32::pipeServerIsOwnUser(GetCurrentThread()));
    EXPECT_FALSE(win32::pipeServerIsOwnUser(nullptr));
}

// A token group counts only while the token may assign it as owner and uses it for more than
// denying: the attributes decide, not the membership.
TEST(PipeOwnerCheck, ATokenGroupPassesOnlyWhileItMayOwn) {
    struct Sid {
        explicit Sid(const char* text) { ConvertStringSidToSidA(text, &sid); }
        ~Sid() { LocalFree(sid); }
        Sid(const Sid&) = delete;
        Sid& operator=(const Sid&) = delete;
        PSID sid = nullptr;
    };
    const Sid user("S-1-5-21-1-2-3-1000");
    const Sid group("S-1-5-21-1-2-3-513");
    const Sid everyone("S-1-1-0");
    const Sid administrators("S-1-5-32-544");
    const Sid system("S-1-5-18");
    ASSERT_TRUE(user.sid && group.sid && everyone.sid && administrators.sid && system.sid);
    struct Case {
        const char* what;
        PSID owner;
        DWORD groupAttributes;  // of `group` and of Everyone in the token
        bool trusted;
    };
    const DWORD enabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    const Case cases[] = {
        {"the group, may own", group.sid, enabled | SE_GROUP_OWNER, true},
        {"the group, a member only", group.sid, enabled, false},
        {"the group, deny only", group.sid, SE_GROUP_OWNER | SE_GROUP_USE_FOR_DENY_ONLY, false},
        {"everyone, a member only", everyone.sid, enabled, false},
        {"the user", user.sid, enabled, true},
        {"administrators, not in the token", administrators.sid, 0, true},
        {"local system, not in the token", system.sid, 0, true},
        {"no owner, as Wine answers for default security", nullptr, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alignas(TOKEN_GROUPS) unsigned char bytes[sizeof(TOKEN_GROUPS) + sizeof(SID_AND_ATTRIBUTES)]{};
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(bytes);
        groups->GroupCount = 2;
        groups->Groups[0] = {everyone.sid, c.groupAttributes};
        // Past the declared one-element array: the storage is there, as in a token's answer.
        reinterpret_cast<SID_AND_ATTRIBUTES*>(&groups->Groups[0])[1] = {group.sid, c.groupAttributes};
        EXPECT_EQ(win32::isTrustedPipeOwner(c.owner, user.sid, groups), c.trusted);
    }
    EXPECT_FALSE(win32::isTrustedPipeOwner(group.sid, user.sid, nullptr)) << "no groups known";
}

// A server of a refused owner on both pipes is never read from and never announced to; the
// link keeps retrying as it does for missing pipes, and takes the application's own server as
// soon as that one is there.
TEST(ForeignPipeOwner, TheLinkTalksOnlyToThisUsersServer) {
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();
    const UINT8 effectBefore = engine->effectId.load();
    const UINT8 enabledBefore = engine->engineEnabled.load();
    bool started = false;
    for (const OwnerCase& c : ownerCases) {
        if (c.trusted) continue;
        SCOPED_TRACE(c.what);
        PlainPipeServer reading(wire::readPipeName, c.sddlOwner(), processingOn());
        PlainPipeServer writing(wire::writePipeName, c.sddlOwner(), {});
        ASSERT_TRUE(reading.ready() && writing.ready());
        if (!started) engine->initFormat(48000, 1, 32, 480);
        started = true;
        // Two refusals show the refusal is the missing-pipe path: pause, then try again.
        ASSERT_TRUE(waitUntil([&] { return reading.dropped() >= 2; }));
        EXPECT_EQ(engine->engineEnabled.load(), enabledBefore) << "settings from another user's server were applied";
        EXPECT_EQ(engine->effectId.load(), effectBefore);
        EXPECT_EQ(writing.bytesReceived(), 0u) << "the format went to another user's server";
    }

    TestControlApp app;
    ASSERT_TRUE(app.waitForFrames(1));
    ASSERT_TRUE(app.waitForReadConnections(1));
    ASSERT_TRUE(app.send(processingOn()));
    EXPECT_TRUE(waitUntil([&] { return engine->engineEnabled.load() == 1; }));
    EXPECT_EQ(engine->effectId.load(), 6);
}

// A server of a trusted owner that is not the application's own, default security among them,
// gets the format frame, and its settings take effect.
TEST(TrustedPipeOwner, TheLinkAnnouncesToItAndTakesItsSettings) {
    ScopedRuntimeDir runtimeDir;
    const Bytes mono48k = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};
    for (const OwnerCase& c : ownerCases) {
        if (!c.trusted) continue;
        SCOPED_TRACE(c.what);
        PlainPipeServer reading(wire::readPipeName, c.sddlOwner(), processingOn());
        PlainPipeServer writing(wire::writePipeName, c.sddlOwner(), {});
        ASSERT_TRUE(reading.ready() && writing.ready());
        EnginePtr engine = makeEngine(48000);
        ASSERT_TRUE(waitUntil([&] { return writing.bytesReceived() >= mono48k.size(); })) << "no format frame";
        const Bytes got = writing.received();
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(mono48k.size())), mono48k);
        EXPECT_TRUE(waitUntil([&] { return engine->engineEnabled.load() == 1 && engine->effectId.load() == 6; }))
            << "the server's settings are not in force";
    }
}

// The write pipe is opened by the audio thread as well as by the link thread's announcement:
// each keeps a server of a trusted owner and neither keeps a refused one, nor sends it a byte.
TEST(ForeignPipeOwner, EachOpenerKeepsOnlyATrustedWritePipe) {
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
        for (const OwnerCase& c : ownerCases) {
            SCOPED_TRACE(std::string(opener.what) + ", " + c.what);
            PlainPipeServer writing(wire::writePipeName, c.sddlOwner(), {});
            ASSERT_TRUE(writing.ready());
            if (c.trusted) {
                opener.open(*engine, input, output);
                EXPECT_NE(engine->writePipe.load(), INVALID_HANDLE_VALUE);
                closeWritePipe(*engine);
                continue;
            }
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
