// Which build of the pitch shifter's hottest loops new shifters get: the baseline one (SSE2,
// every x86 processor) or the one for processors with AVX2 (64-bit builds only), which gives
// the same numbers in less time. Chosen once, when the module loads, from the processor and
// VELOTHRIX_SIMD (`sse2` forces the baseline); a shifter keeps the loops it was made with, so
// the audio thread never chooses.
#pragma once

namespace shiftersimd {

enum class Path { Sse2, Avx2 };

// any thread: the path the shifters made from now on take.
Path current();

// any thread: whether this build and processor can run the Avx2 path.
bool avx2Available();

// host control thread, before shifters are made: sets the path of the shifters made from now
// on (tests render both paths in one process). A path this processor cannot run is refused.
bool use(Path path);

}  // namespace shiftersimd
