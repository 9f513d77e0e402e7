// The padded writes of the frames reach the plug-in whole only if each travels in one piece: on
// a POSIX stream socket that takes the connection's send buffer (on Windows the pipes' writes
// are messages of their own, tests/control/transport/WindowsSocketTest.cpp).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>
#include <vector>

#include "transport/LinkFrames.h"
#include "transport/LocalSocket.h"
#include "WireProtocol.h"

namespace control {
namespace {

// A reader that takes one read's worth at a time, as the plug-in does, must never see part of a write,
// whatever send buffer the system gives the connection.
TEST(ControlOutgoingFrames, AWriteOfOneReadReachesTheReaderWhole) {
    struct Case {
        const char* what;
        int sendBufferBytes;  // 0: the system's default
    };
    const Case cases[] = {{"the system's default buffer", 0}, {"a buffer smaller than one read", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Fd writer(ends[0]);
        Fd reader(ends[1]);
        if (c.sendBufferBytes > 0) {
            ASSERT_EQ(::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &c.sendBufferBytes, sizeof c.sendBufferBytes),
                      0);
        }
        keepWritesOfOneReadWhole(writer.get());
        constexpr int writes = 64;
        std::vector<std::size_t> reads;
        std::thread plugin([&] {
            std::vector<std::uint8_t> buffer(wire::readBufferBytes);
            std::size_t got = 0;
            while (readSome(reader.get(), buffer.data(), buffer.size(), got, 10000) == IoResult::ok) {
                reads.push_back(got);
            }
        });
        Bytes write = audioFrame(wire::kindInjectAudio, std::vector<float>(audioFrameSamples, 0.5f));
        padToOneRead(write);
        for (int i = 0; i < writes; ++i) {
            ASSERT_EQ(writeAll(writer.get(), write.data(), write.size(), 10000), IoResult::ok);
        }
        writer.reset();
        plugin.join();
        EXPECT_EQ(reads, std::vector<std::size_t>(writes, wire::readBufferBytes));
    }
}

}  // namespace
}  // namespace control
