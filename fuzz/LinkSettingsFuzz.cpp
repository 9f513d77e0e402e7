// Arbitrary settings messages straight into the decoder, then one block through the pipeline
// with the decoded settings in force.
#include "FuzzEngine.h"

#include <SettingsDecoder.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFF) return -1;
    MinimalAPO& e = fuzzing::engine();
    fuzzing::resetSettings(e);
    std::vector<std::uint8_t> body(data, data + size);
    applySettings(e, body.data(), static_cast<INT32>(body.size()));
    e.audioExchange = 0;
    fuzzing::processBlock(e);
    return 0;
}
