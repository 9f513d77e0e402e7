/*
 * Drives the engine block by block while a tripwire counts heap allocations, and checks a scoped
 * guard for the processor's floating-point flags. The tripwire is built after the engine and its
 * buffers, so that only the blocks fall inside its span. The guard test likewise starts from
 * cleared flags, so that what it reads afterwards comes from the guard.
 */
#include <gtest/gtest.h>

#include <AllocationTripwire.h>
#include <FloatGuard.h>

#include <cstdlib>
#include <cstring>

#include "EngineTestSupport.h"

using namespace enginetest;

// After construction and initFormat, blocks through every stage allocate nothing.
TEST(EngineRealtime, BlocksAllocateNothing) {
    for (UINT32 channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        EnginePtr e = makeEngine(48000, channels);
        e->engineEnabled = 1;
        e->dryMix = 1;
        e->gateThreshold = 0.001f;
        e->bassGain = 6.0f;
        e->trebleGain = -3.0f;
        e->injectGain = 0.5f;
        const UINT32 frames = 480;
        std::vector<float> in = noiseBlock(std::size_t{frames} * channels, 0.5f);
        std::vector<float> out(in.size());
        std::vector<float> working(in.size());
        APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(working.data()), frames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* ins[] = {&inRecord};
        APO_CONNECTION_PROPERTY* outs[] = {&outRecord};

        testsupport::AllocationTripwire tripwire;
        for (int block = 0; block < 200; ++block) {
            e->delayMode = block / 40;  // off, then modes 1 to 4
            e->injectBeforeEffect = static_cast<UINT8>(block & 1);
            if (block % 3 == 0) {
                // The fill is in bytes and does not depend on the channel count: 480 frames make
                // 1920. The last refill is at block 198, so blocks 198 and 199 must bring the fill
                // back to the 0 checked below.
                std::memset(e->injectBuffer, 0, frames * sizeof(float));
                e->injectFill = static_cast<INT32>(frames * sizeof(float));
            }
            if (block == 100) e->nsResetRequest = 1;
            std::memcpy(working.data(), in.data(), in.size() * sizeof(float));
            inRecord.u32ValidFrameCount = frames;
            inRecord.u32BufferFlags = block == 150 ? BUFFER_SILENT : BUFFER_VALID;
            e->APOProcess(1, ins, 1, outs);
        }
        EXPECT_EQ(tripwire.allocations(), 0u);
        EXPECT_EQ(e->injectFill, 0);
    }
}

// The tripwire itself must see an allocation, or the test above proves nothing.
TEST(EngineRealtime, TripwireCountsAllocations) {
    testsupport::AllocationTripwire tripwire;
    static int* volatile sink = nullptr;  // keeps the pair from being elided
    sink = new int(3);
    delete sink;
    EXPECT_EQ(tripwire.allocations(), 1u);
    if (testsupport::AllocationTripwire::countsMalloc()) {
        void* volatile raw = std::malloc(16);
        std::free(raw);
        EXPECT_EQ(tripwire.allocations(), 2u);
    }
}

#if defined(__SSE2__) || defined(__x86_64__)
#include <xmmintrin.h>

TEST(EngineRealtime, FloatGuardFlushesDenormalsAndRestoresTheHostFlags) {
    const unsigned int host = _mm_getcsr();
    const unsigned int bits = FloatGuard::flushToZeroBit | FloatGuard::denormalsAreZeroBit;
    // Clearing both bits first makes the guard's effect visible even when the process already runs
    // with them set.
    _mm_setcsr(host & ~bits);
    {
        FloatGuard guard;
        EXPECT_EQ(_mm_getcsr() & bits, bits);
        // The volatile operands keep the multiplication at run time, under the guard. The product
        // would be 1e-40, below the smallest normal float of about 1.18e-38.
        volatile float tiny = 1e-30f;
        volatile float product = tiny * 1e-10f;  // a denormal without the guard
        EXPECT_EQ(product, 0.0f);
    }
    EXPECT_EQ(_mm_getcsr() & bits, 0u);
    _mm_setcsr(host);
}
#endif
