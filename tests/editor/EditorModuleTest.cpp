// The editor as a host meets it: editor opcodes sent to the built module.
#include "../plugin/PluginTestSupport.h"
#include "EditorTestSupport.h"
#include "RecordingWindow.h"

#include <UnixSocket.h>

#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using editortest::FakeDesktop;
using editortest::messageCaption;
using editortest::messageText;
using editortest::RecordingWindow;

namespace {

// Names both the recording window the tests open and, in the stale-socket test, the socket file
// inside the runtime directory, so changing it moves both together.
constexpr const char* windowClass = "VELOTHRIXVOICECHANGER";
// What a Linux host passes as the parent: an X11 window id.
void* const hostWindow = reinterpret_cast<void*>(std::uintptr_t{0x2a00017});
// The same id as hostWindow in decimal, because the dialog tools receive it as text: 0x2a00017
// becomes "44040215". The two literals have to stay equal.
const std::string hostWindowId = std::to_string(0x2a00017);

// Every test starts with a reachable X display and a PATH holding nothing but a fake zenity; a
// test that needs another desktop overrides the environment after SetUp.
class Editor : public plugintest::PluginTest {
protected:
    void SetUp() override {
        desktop.addTool("zenity");
        desktop.usePath();
        FakeDesktop::setDisplay(":99", nullptr);
        plugin = makePlugin();
        plugin->open();
    }

    VstIntPtr openEditor() { return plugin->dispatch(effEditOpen, 0, 0, hostWindow); }

    // Uses the base class's runtime folder, which exists by now because bases are constructed
    // before members. The dialog log therefore sits in that folder.
    FakeDesktop desktop{runtime.path()};
    std::unique_ptr<host::Plugin> plugin;
};

// 516 is 0x204, WM_RBUTTONDOWN, so the record stands for a right click on the tray icon.
bool isPostedTrayClick(const win32::PresenceRecord& r) {
    return r.kind == win32::PresenceRecord::postedMessage && r.message == 0x5F4 && r.wParam == 128 && r.lParam == 516;
}

bool isBringForward(const win32::PresenceRecord& r) { return r.kind == win32::PresenceRecord::bringForward; }

}  // namespace

TEST_F(Editor, WithTheApplicationPostsOneMessageThenBringsItForward) {
    RecordingWindow application;
    ASSERT_TRUE(application.open(windowClass));
    testing::internal::CaptureStderr();
    EXPECT_EQ(openEditor(), 0);
    const auto records = application.waitFor(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(isPostedTrayClick(records[0]));
    EXPECT_TRUE(isBringForward(records[1]));
    EXPECT_TRUE(desktop.runs().empty()) << "no message box while the application runs";
}

// Records and probes accumulate over the opens: the second open's pair is at indexes 2 and 3, and
// its lookups must double the first count. If one open probes once, the total has to be 2; a
// window remembered from the first open would leave it at 1.
TEST_F(Editor, EachOpenLooksTheWindowUpAgain) {
    RecordingWindow application;
    ASSERT_TRUE(application.open(windowClass));
    EXPECT_EQ(openEditor(), 0);
    application.waitFor(2);
    const unsigned long lookupsOfOneOpen = application.probes();
    EXPECT_GE(lookupsOfOneOpen, 1u);
    plugin->dispatch(effEditClose);
    EXPECT_EQ(openEditor(), 0);
    const auto records = application.waitFor(4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(isPostedTrayClick(records[2]));
    EXPECT_TRUE(isBringForward(records[3]));
    EXPECT_EQ(application.probes(), 2 * lookupsOfOneOpen);

    // The application quits: the next open finds nothing and shows the box instead.
    application.close();
    EXPECT_EQ(openEditor(), 0);
    // One run in total also shows that neither of the two earlier opens started a dialog, since
    // they share this log.
    EXPECT_EQ(desktop.runs().size(), 1u);
}

TEST_F(Editor, WithoutTheApplicationShowsTheMessageBoxOnceOwnedByTheHostWindow) {
    struct Case {
        const char* tool;
        const char* display;
        const char* wayland;
        std::vector<std::string> arguments;
    };
    // The second case has no DISPLAY, only a Wayland one, and still expects the window id. The
    // xmessage arguments carry no id at all.
    const Case cases[] = {
        {"zenity",
         ":99",
         nullptr,
         {"--info", "--no-markup", "--title", messageCaption, "--text", messageText, "--attach=" + hostWindowId}},
        {"zenity",
         nullptr,
         "wayland-0",
         {"--info", "--no-markup", "--title", messageCaption, "--text", messageText, "--attach=" + hostWindowId}},
        {"kdialog", ":99", nullptr, {"--title", messageCaption, "--attach", hostWindowId, "--msgbox", messageText}},
        {"xmessage", ":99", nullptr, {"-center", "-buttons", "OK:0", "-title", messageCaption, messageText}},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + (c.wayland != nullptr ? " on wayland" : ""));
        // A separate root per case, numbered from 1, gives each its own log, so exactly one run is
        // expected every time. Its usePath also puts the fixture's zenity out of reach.
        FakeDesktop only{std::filesystem::path(runtime.path()) / std::to_string(++caseNumber)};
        only.addTool(c.tool);
        only.usePath();
        FakeDesktop::setDisplay(c.display, c.wayland);
        testing::internal::CaptureStderr();
        EXPECT_EQ(openEditor(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto runs = only.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], c.arguments);
        plugin->dispatch(effEditClose);
    }
}

TEST_F(Editor, WithoutADesktopTheTextGoesToStandardError) {
    struct Case {
        const char* name;
        const char* display;
        bool toolOnPath;
    };
    // An empty DISPLAY counts as no display. In the first two cases zenity is on PATH, so an empty
    // log shows that the missing display alone kept it from running.
    const Case cases[] = {{"no display", nullptr, true}, {"empty display", "", true}, {"no dialog tool", ":99", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop::setDisplay(c.display, nullptr);
        if (!c.toolOnPath) {
            // PATH is not put back inside the loop, so a case added after this one would need
            // usePath again.
            setenv("PATH", (runtime.path() + "/nothing-here").c_str(), 1);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(openEditor(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), messageCaption + "\n" + messageText + "\n");
        EXPECT_TRUE(desktop.runs().empty());
    }
}

TEST_F(Editor, AStalePresenceSocketIsNoWindow) {
    // The application died and left its socket file: bound once, nobody listens.
    win32::local::Path dir;
    ASSERT_EQ(win32::local::ensureRuntimeDir(dir), ERROR_SUCCESS);
    const std::string socketPath = std::string(dir.view()) + "/" + windowClass;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep the path NUL-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket file and closing the descriptor does not remove it. As listen is
    // never called, a connection attempt is refused although the file exists.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    EXPECT_EQ(openEditor(), 0);
    EXPECT_EQ(desktop.runs().size(), 1u);
}

TEST_F(Editor, GetRectAnswersZeroAndAStableRectangle) {
    ERect* first = nullptr;
    EXPECT_EQ(plugin->dispatch(effEditGetRect, 0, 0, &first), 0);
    ASSERT_NE(first, nullptr);
    ERect* second = nullptr;
    EXPECT_EQ(plugin->dispatch(effEditGetRect, 0, 0, &second), 0);
    // Both calls must hand out the same storage, which has to outlive the call because the host
    // reads it later.
    EXPECT_EQ(second, first);
    // Read after the calls returned, as hosts do.
    EXPECT_EQ(first->top, 0);
    EXPECT_EQ(first->left, 0);
    EXPECT_EQ(first->bottom, 300);
    EXPECT_EQ(first->right, 400);
    EXPECT_EQ(plugin->dispatch(effEditGetRect, 0, 0, nullptr), 0);
}

TEST_F(Editor, OtherEditorOpcodesAnswerZero) {
    // No editor has been opened here, so effEditClose is also checked without a preceding
    // effEditOpen.
    for (VstInt32 opcode : {effEditIdle, effEditClose, effEditKeyDown, effEditKeyUp, effSetEditKnobMode}) {
        SCOPED_TRACE(opcode);
        EXPECT_EQ(plugin->dispatch(opcode, 'a', 1), 0);
    }
}
