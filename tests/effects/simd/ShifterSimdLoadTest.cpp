// The path the pitch shifter's hot loops take is chosen when the program loads: CTest runs this
// program twice, as the environment is and with VELOTHRIX_SIMD=sse2. The two paths render alike
// (ShifterSimdTest.cpp), so the classes a new shifter's parts are made of tell them apart.
#include <AAFilter.h>
#include <FIRFilter.h>
#include <SimdPath.h>
#include <TDStretch.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeindex>
#include <typeinfo>

using shiftersimd::Path;

namespace {

bool madeOfTheLibrarysSseClass() {
    const std::unique_ptr<soundtouch::TDStretch> stretch(soundtouch::TDStretch::newInstance());
    const soundtouch::TDStretch& made = *stretch;
    return typeid(made) == typeid(soundtouch::TDStretchSSE);
}

// The class of the filter evaluation that a new anti-alias filter is given.
class FilterClass : public soundtouch::AAFilter {
public:
    FilterClass() : AAFilter(64) {}
    std::type_index evaluation() const {
        const soundtouch::FIRFilter& fir = *pFIR;
        return typeid(fir);
    }
};

std::type_index filterClassOn(Path path) {
    const Path before = shiftersimd::current();
    shiftersimd::use(path);
    const std::type_index made = FilterClass().evaluation();
    shiftersimd::use(before);
    return made;
}

bool sse2Forced() {
    const char* value = std::getenv("VELOTHRIX_SIMD");
    return value != nullptr && std::string_view(value) == "sse2";
}

}  // namespace

TEST(ShifterSimdAtLoad, TheEnvironmentAndTheProcessorChooseThePath) {
    const bool wide = !sse2Forced() && shiftersimd::avx2Available();
    EXPECT_EQ(shiftersimd::current(), wide ? Path::Avx2 : Path::Sse2);
    EXPECT_EQ(madeOfTheLibrarysSseClass(), !wide);
    EXPECT_EQ(FilterClass().evaluation(), filterClassOn(wide ? Path::Avx2 : Path::Sse2));
    if (shiftersimd::avx2Available()) {
        EXPECT_NE(filterClassOn(Path::Avx2), filterClassOn(Path::Sse2));
    }
}

TEST(ShifterSimdAtLoad, NewShiftersFollowAChangeOfPathAndAPathTheProcessorLacksIsRefused) {
    const Path atLoad = shiftersimd::current();
    ASSERT_TRUE(shiftersimd::use(Path::Sse2));
    EXPECT_TRUE(madeOfTheLibrarysSseClass());
    if (shiftersimd::avx2Available()) {
        ASSERT_TRUE(shiftersimd::use(Path::Avx2));
        EXPECT_FALSE(madeOfTheLibrarysSseClass());
    } else {
        EXPECT_FALSE(shiftersimd::use(Path::Avx2));
        EXPECT_EQ(shiftersimd::current(), Path::Sse2);
        EXPECT_TRUE(madeOfTheLibrarysSseClass());
    }
    shiftersimd::use(atLoad);
}
