// The 32-bit DLL against a 64-bit control application in another process: the same pipes and
// frames whatever the bitness of either side, from a server made as ours makes its pipes and from
// an independent one that makes them with default security.
#include <Plugin.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The peer with its standard input on a pipe we hold: closing our end tells it to finish.
class Peer {
public:
    // If the pipe or the process can't be made, started stays false, which the caller must check
    // through isRunning.
    explicit Peer(const std::string& arguments) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE childInput = nullptr;
        if (!CreatePipe(&childInput, &input, &inherit, 0)) return;
        // Both ends were created inheritable. The child must not get the writing end too, or its
        // own copy would keep its input open after ours is closed.
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // This flag replaces all three standard handles, so output and error are handed on
        // explicitly.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childInput;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string command = std::string("\"") + VELOTHRIX_PEER_SERVER + "\" " + arguments;
        started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &process) != FALSE;
        // The child holds its own copy of the reading end, so ours goes whether or not the start
        // succeeded.
        CloseHandle(childInput);
    }
    ~Peer() { finish(); }

    bool isRunning() const { return started; }

    // Exit status once it has finished; a hang guard bounds the wait.
    DWORD finish() {
        // Closing comes before the wait: the peer ends on end of input, so the other order would
        // use up the whole timeout.
        if (input != nullptr) {
            CloseHandle(input);
            input = nullptr;
        }
        // Also the path of a repeated call, such as the destructor's after an explicit finish. It
        // returns 0xFFFFFFFF, not the earlier status, so the first result is the one to check.
        if (!started) return 0xFFFFFFFFu;
        DWORD status = 0xFFFFFFFFu;
        if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        started = false;
        exitStatus = status;
        return status;
    }
    DWORD status() const { return exitStatus; }

private:
    HANDLE input = nullptr;
    PROCESS_INFORMATION process{};
    bool started = false;
    DWORD exitStatus = 0xFFFFFFFFu;
};

bool waitForPipe(const char* name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // WaitNamedPipeA fails at once while no such pipe exists, whatever its timeout, hence the
        // sleep and retry until the deadline.
        if (WaitNamedPipeA(name, 100)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(CrossBitness, ThirtyTwoBitPluginAnnouncesAndTakesSettingsFromASixtyFourBitApplication) {
    static_assert(sizeof(void*) == 4, "built in the 32-bit tree");
    struct Server {
        const char* what;
        const char* arguments;
    };
    for (const Server& server : {Server{"our pipe server", ""}, Server{"default security", "--default-security"}}) {
        SCOPED_TRACE(server.what);
        // Made anew for each server and gone before the next begins, since both serve the same
        // pipe names.
        Peer peer(server.arguments);
        ASSERT_TRUE(peer.isRunning());
        ASSERT_TRUE(waitForPipe(R"(\\.\pipe\myvelothrixchatpipe_in)"));
        ASSERT_TRUE(waitForPipe(R"(\\.\pipe\myvelothrixchatpipe_out)"));

        host::Module module(VELOTHRIX_PLUGIN_PATH);
        {
            // The inner scope destroys the plug-in before the peer is told to finish and before
            // its module goes.
            host::Plugin plugin(module);
            plugin.open();
            plugin.setSampleRate(48000.0f);
            plugin.setBlockSize(480);
            plugin.resume();
            // A steady non-zero signal, so that silence at the output can't simply be the input
            // passed through.
            std::vector<float> input(480, 0.25f);
            bool muted = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!muted && std::chrono::steady_clock::now() < deadline) {
                std::vector<float> in = input;
                // The -9 filler keeps a block the plug-in never wrote from passing as silence.
                std::vector<float> out(480, -9.0f);
                float* ins[] = {in.data()};
                float* outs[] = {out.data()};
                plugin.processReplacing(ins, outs, 480);
                // Muted means all 480 samples are exactly zero. Earlier blocks may still carry
                // sound, as the settings arrive from another process while audio runs.
                muted = out == std::vector<float>(480, 0.0f);
                if (!muted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(muted) << "the application's settings reached the plug-in";
            plugin.close();
        }
        // A peer that hangs past the wait yields 0xFFFFFFFF and fails here as well.
        EXPECT_EQ(peer.finish(), 0u) << "the application saw the plug-in's format frame";
    }
}
