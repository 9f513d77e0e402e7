// The user32 stand-in and the editor object, called directly.
#include "../plugin/PluginTestSupport.h"
#include "EditorTestSupport.h"
#include "RecordingWindow.h"

#include <VSTVelothrixGUI.h>
#include <cstring>
#include <windows.h>

using editortest::FakeDesktop;
using editortest::RecordingWindow;

namespace {

// Gives each test its own runtime folder and a PATH holding just a fake zenity, so a message box
// turns into a logged run that can be counted instead of a dialog on screen.
class User32 : public ::testing::Test {
protected:
    void SetUp() override {
        desktop.addTool("zenity");
        desktop.usePath();
        // Both variables are set here, WAYLAND_DISPLAY by removing it, so the outcome does not
        // depend on the session the suite is started from.
        FakeDesktop::setDisplay(":99", nullptr);
    }

    // Must stay declared before desktop: members are initialised in declaration order, and desktop
    // builds its folders from runtime.path().
    testsupport::ScopedRuntimeDir runtime;
    FakeDesktop desktop{runtime.path()};
};

}  // namespace

TEST_F(User32, WindowsAreFoundOnlyWhileTheirOwnerListens) {
    EXPECT_EQ(FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr), nullptr);

    RecordingWindow application;
    ASSERT_TRUE(application.open("VELOTHRIXVOICECHANGER"));
    HWND found = FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr), found) << "one class, one handle";
    EXPECT_TRUE(IsWindow(found));

    struct Lookup {
        const char* name;
        LPCWSTR className;
        LPCWSTR title;
    };
    // These lookups run while the application's window is still listening, so each miss comes from
    // the arguments and not from an absent window.
    const Lookup misses[] = {
        {"other class", u"SOMEOTHERCLASS", nullptr},
        {"with a title", u"VELOTHRIXVOICECHANGER", u"Main"},
        {"no class", nullptr, nullptr},
        {"escaping the folder", u"../VELOTHRIXVOICECHANGER", nullptr},
        {"empty class", u"", nullptr},
    };
    for (const Lookup& l : misses) {
        EXPECT_EQ(FindWindowW(l.className, l.title), nullptr) << l.name;
    }

    // The handle found earlier is kept past the close on purpose: it is still non-null, but with
    // its listener gone every call on it has to answer FALSE.
    application.close();
    EXPECT_FALSE(IsWindow(found));
    EXPECT_FALSE(PostMessageW(found, WM_USER, 1, 2));
    EXPECT_FALSE(SetForegroundWindow(found));
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(std::uintptr_t{9999})));
    EXPECT_FALSE(PostMessageW(nullptr, WM_USER, 0, 0));
}

TEST_F(User32, AWindowInAFolderOthersCanEnterIsNotFound) {
    RecordingWindow application;
    ASSERT_TRUE(application.open("VELOTHRIXVOICECHANGER"));
    const std::string folder = runtime.path() + "/velothrix";
    // The listener keeps running throughout; just the folder's mode changes. Finding the window
    // again at 0700 shows that the mode alone caused the miss.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_EQ(FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr), nullptr);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_NE(FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr), nullptr);
}

TEST_F(User32, PostedRecordsArriveWholeAndInOrder) {
    RecordingWindow application;
    ASSERT_TRUE(application.open("RECORDS"));
    HWND window = FindWindowW(u"RECORDS", nullptr);
    ASSERT_NE(window, nullptr);
    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // The first is the tray click (516 is WM_RBUTTONDOWN), the second shows that an all-zero
    // message still arrives as a record, and the third sets every bit, so a narrowed wParam or an
    // lParam that lost its sign would show.
    const Message messages[] = {{0x5F4, 128, 516}, {0, 0, 0}, {0xFFFFFFFFu, ~WPARAM{0}, -1}};
    for (const Message& m : messages) {
        EXPECT_TRUE(PostMessageW(window, m.message, m.wParam, m.lParam));
    }
    EXPECT_TRUE(SetForegroundWindow(window));
    // Three posts and one SetForegroundWindow make four records. The wait can also end by timeout
    // with fewer, so the size is asserted before anything is indexed.
    const auto records = application.waitFor(4);
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[i].kind, win32::PresenceRecord::postedMessage);
        EXPECT_EQ(records[i].message, messages[i].message);
        EXPECT_EQ(records[i].wParam, static_cast<UINT64>(messages[i].wParam));
        EXPECT_EQ(records[i].lParam, static_cast<INT64>(messages[i].lParam));
    }
    EXPECT_EQ(records[3].kind, win32::PresenceRecord::bringForward);
}

TEST_F(User32, OneLiveWindowPerClass) {
    RecordingWindow first;
    ASSERT_TRUE(first.open("ONLYONE"));
    // A bare PresenceWindow, because RecordingWindow::open keeps the error code to itself and this
    // test needs it.
    win32::PresenceWindow second;
    DWORD error = 0;
    EXPECT_FALSE(second.open("ONLYONE", nullptr, error));
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    first.close();
    // The first one's socket is gone, so the class is free again.
    EXPECT_TRUE(second.open("ONLYONE", nullptr, error)) << error;
}

TEST(PresenceRecordBytes, AreLittleEndianAndRefuseUnknownKinds) {
    win32::PresenceRecord record;
    record.kind = win32::PresenceRecord::postedMessage;
    record.message = 0x5F4;
    record.wParam = 128;
    record.lParam = -2;
    BYTE bytes[win32::presenceRecordBytes];
    win32::encodePresenceRecord(record, bytes);
    // Kind 1 sits in byte 0, the message in bytes 4 to 7 (0x5F4 as F4 05 00 00), wParam in 8 to 15
    // and lParam in 16 to 23, where -2 becomes FE followed by seven FF.
    const BYTE expected[win32::presenceRecordBytes] = {1, 0, 0, 0, 0xF4, 0x05, 0,    0,    128,  0,    0,    0,
                                                       0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
    win32::PresenceRecord decoded;
    ASSERT_TRUE(win32::decodePresenceRecord(bytes, decoded));
    EXPECT_EQ(decoded.message, 0x5F4u);
    EXPECT_EQ(decoded.lParam, -2);
    // The other bytes remain those of the record that has just decoded, so the kind alone causes
    // each refusal.
    for (BYTE kind : {BYTE{0}, BYTE{3}, BYTE{0xFF}}) {
        bytes[0] = kind;
        EXPECT_FALSE(win32::decodePresenceRecord(bytes, decoded)) << int{kind};
    }
}

TEST_F(User32, EditorCountsAsOpenWhetherOrNotTheApplicationRuns) {
    struct Case {
        const char* name;
        bool applicationRuns;
    };
    const Case cases[] = {{"application running", true}, {"no application", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one pass of the loop: its destructor closes the window, so the second case
        // starts with no application listening.
        RecordingWindow application;
        if (c.applicationRuns) {
            ASSERT_TRUE(application.open("VELOTHRIXVOICECHANGER"));
        }
        VSTVelothrixGUI editor(nullptr);
        EXPECT_FALSE(editor.isOpen());
        int parent = 0;
        // open answers false in both cases while isOpen turns true, so the return value does not
        // tell whether the editor counts as open.
        EXPECT_FALSE(editor.open(&parent));
        EXPECT_TRUE(editor.isOpen());
        editor.idle();
        editor.close();
        EXPECT_FALSE(editor.isOpen());
        VstKeyCode key{};
        EXPECT_FALSE(editor.onKeyDown(key));
        EXPECT_FALSE(editor.onWheel(1.0f));
        EXPECT_FALSE(editor.setKnobMode(2));
        EXPECT_EQ(editor.getEffect(), nullptr);
    }
    // The log spans both cases, and a run is counted once the tool has written its end byte, so
    // the tool must have finished by this point.
    EXPECT_EQ(desktop.runs().size(), 1u) << "the box only where the application was missing";
}
