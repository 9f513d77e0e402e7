// The path the pitch shifter's hot loops take is chosen when the program loads: CTest runs this
// program twice, as the environment is and with VELOTHRIX_SIMD=sse2. The two paths render the
// same (ShifterSimdTest.cpp), so the kernels a new shifter's parts are given tell them apart.
#include <AAFilter.h>
#include <SimdPath.h>
#include <SimdShifter.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

using shiftersimd::Path;

namespace {

// Whether a new stretcher and a new anti-alias filter run the SSE2 kernels (both must agree).
class NewShifterParts : public soundtouch::AAFilter {
public:
    NewShifterParts() : AAFilter(64) {
        const std::unique_ptr<soundtouch::TDStretch> made(soundtouch::TDStretch::newInstance());
        const auto* stretch = dynamic_cast<const soundtouch::TDStretchSimd*>(made.get());
        const auto* filter = dynamic_cast<const soundtouch::FIRFilterSimd*>(pFIR);
        EXPECT_NE(stretch, nullptr);
        EXPECT_NE(filter, nullptr);
        if (stretch == nullptr || filter == nullptr) return;
        stretchOnSse2 = stretch->correlationKernel() == soundtouch::sse2::crossCorrPositions;
        filterOnSse2 = filter->monoKernel() == soundtouch::sse2::firMono;
    }
    bool onSse2() const {
        EXPECT_EQ(stretchOnSse2, filterOnSse2);
        return stretchOnSse2;
    }

private:
    bool stretchOnSse2 = false;
    bool filterOnSse2 = false;
};

bool sse2Forced() {
    const char* value = std::getenv("VELOTHRIX_SIMD");
    return value != nullptr && std::string_view(value) == "sse2";
}

}  // namespace

TEST(ShifterSimdAtLoad, TheEnvironmentAndTheProcessorChooseThePath) {
    const bool wide = !sse2Forced() && shiftersimd::avx2Available();
    EXPECT_EQ(shiftersimd::current(), wide ? Path::Avx2 : Path::Sse2);
    EXPECT_EQ(NewShifterParts().onSse2(), !wide);
}

TEST(ShifterSimdAtLoad, NewShiftersFollowAChangeOfPathAndAPathTheProcessorLacksIsRefused) {
    const Path atLoad = shiftersimd::current();
    ASSERT_TRUE(shiftersimd::use(Path::Sse2));
    EXPECT_TRUE(NewShifterParts().onSse2());
    if (shiftersimd::avx2Available()) {
        ASSERT_TRUE(shiftersimd::use(Path::Avx2));
        EXPECT_FALSE(NewShifterParts().onSse2());
    } else {
        EXPECT_FALSE(shiftersimd::use(Path::Avx2));
        EXPECT_EQ(shiftersimd::current(), Path::Sse2);
        EXPECT_TRUE(NewShifterParts().onSse2());
    }
    shiftersimd::use(atLoad);
}
