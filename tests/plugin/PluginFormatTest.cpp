// The rate resume gives the engine, seen from outside: the control link announces the engine's
// format to a pipe server in the test's own runtime folder.
#include "PluginTestSupport.h"

#include <PipeServer.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

using plugintest::PluginTest;

namespace {

constexpr const char* readPipeName = "\\\\.\\pipe\\myvelothrixchatpipe_out";
constexpr const char* writePipeName = "\\\\.\\pipe\\myvelothrixchatpipe_in";
constexpr int generousMs = 10000;

class PluginFormat : public PluginTest {
protected:
    void SetUp() override {
        DWORD error = 0;
        ASSERT_TRUE(toPlugin.listen(readPipeName, error)) << error;
        ASSERT_TRUE(fromPlugin.listen(writePipeName, error)) << error;
    }

    // The next format frame the plug-in writes. The write pipe stays connected across the link's
    // reconnections, so a new connection is awaited only when the last one has ended. Empty when
    // nothing comes in time.
    std::vector<std::uint8_t> nextFormatFrame(int waitMs) {
        holdReadConnections();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!current.isOpen() && fromPlugin.accept(current, waitMs) != win32::Io::ok) {
                return {};
            }
            std::vector<std::uint8_t> bytes;
            while (bytes.size() < 8) {
                std::array<std::uint8_t, 8> chunk{};
                std::size_t got = 0;
                if (current.readSome(chunk.data(), 8 - bytes.size(), got, waitMs) != win32::Io::ok) {
                    break;
                }
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
            }
            if (bytes.size() == 8) {
                return bytes;
            }
            current.close();
            if (!bytes.empty()) {
                return bytes;
            }
        }
        return {};
    }

    // Keeps the read pipe's waiting connections open (the link reads on them) so its backlog never
    // fills over many instances.
    void holdReadConnections() {
        for (;;) {
            win32::PipeConnection connection;
            if (toPlugin.accept(connection, 0) != win32::Io::ok) {
                return;
            }
            readConnections.push_back(std::move(connection));
        }
    }

    static std::vector<std::uint8_t> formatFrame(std::uint32_t rateHz) {
        return {6,
                0,
                1,
                32,
                static_cast<std::uint8_t>(rateHz),
                static_cast<std::uint8_t>(rateHz >> 8),
                static_cast<std::uint8_t>(rateHz >> 16),
                static_cast<std::uint8_t>(rateHz >> 24)};
    }

    win32::PipeServer toPlugin;
    win32::PipeServer fromPlugin;
    win32::PipeConnection current;
    std::vector<win32::PipeConnection> readConnections;
};

}  // namespace

TEST_F(PluginFormat, ResumeInitialisesAtTheHostsRate) {
    struct Case {
        const char* name;
        std::function<void(host::Plugin&)> before;
        std::uint32_t rateHz;
    };
    const Case cases[] = {
        {"no rate given", [](host::Plugin&) {}, 44100},
        {"48000", [](host::Plugin& p) { p.setSampleRate(48000.0f); }, 48000},
        {"fraction dropped", [](host::Plugin& p) { p.setSampleRate(44100.75f); }, 44100},
        {"rate before open",
         [](host::Plugin& p) {
             p.setSampleRate(32000.0f);
             p.open();
         },
         32000},
        {"last of several rates",
         [](host::Plugin& p) {
             p.setSampleRate(96000.0f);
             p.setSampleRate(22050.0f);
         },
         22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plugin = makePlugin();
        c.before(*plugin);
        plugin->resume();
        EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(c.rateHz));
        plugin.reset();
    }
}

TEST_F(PluginFormat, AnUnusableRateNeverReachesTheEngine) {
    auto plugin = makePlugin();
    plugin->setSampleRate(std::numeric_limits<float>::quiet_NaN());
    plugin->resume();
    plugin->setSampleRate(0.0f);
    plugin->resume();
    // The engine had no format, so its link has nothing to announce and no connection comes.
    EXPECT_TRUE(nextFormatFrame(1500).empty());
    plugin->setSampleRate(48000.0f);
    plugin->resume();
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(48000));
}

TEST_F(PluginFormat, EveryResumeInitialisesAgainAtTheRateThen) {
    auto plugin = makePlugin();
    plugin->setSampleRate(48000.0f);
    plugin->resume();
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(48000));
    // Suspended, a new rate waits for the next resume; that one announces it afresh.
    plugin->suspend();
    plugin->setSampleRate(32000.0f);
    plugin->resume();
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(32000));
    plugin->resume();
    plugin->setSampleRate(std::numeric_limits<float>::quiet_NaN());
    plugin->resume();
    plugin->setSampleRate(96000.0f);
    plugin->resume();
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(96000));
}

// Hosts that resume at one rate and then set another without suspending get the new rate at
// once, as if they had suspended and resumed.
TEST_F(PluginFormat, ARateChangeWhileResumedTakesEffectAtOnce) {
    auto plugin = makePlugin();
    plugin->setSampleRate(44100.0f);
    plugin->resume();
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(44100));
    plugin->setSampleRate(48000.0f);
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(48000));
    plugin->setSampleRate(48000.0f);
    plugin->setSampleRate(std::numeric_limits<float>::quiet_NaN());
    plugin->setSampleRate(22050.0f);
    EXPECT_EQ(nextFormatFrame(generousMs), formatFrame(22050)) << "the same rate again announced nothing new";
}
