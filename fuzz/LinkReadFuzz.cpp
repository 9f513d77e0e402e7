// Arbitrary reads of the read pipe: cut into frames and dispatched to a real engine record
// (settings decoder and both audio stores), then one block through the pipeline.
#include "FuzzEngine.h"

#include <FrameKinds.h>
#include <LinkThread.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > wire::readBufferBytes) return -1;
    MinimalAPO& e = fuzzing::engine();
    fuzzing::resetSettings(e);
    // An exact-size copy, so that any read past the end of the read is caught.
    std::vector<std::uint8_t> read(data, data + size);
    dispatchRead(e, read.data(), read.size());
    // The exchange would open pipes on every block; it has its own tests.
    e.audioExchange = 0;
    fuzzing::processBlock(e);
    return 0;
}
