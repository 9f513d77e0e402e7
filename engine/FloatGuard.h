// Scoped flush-to-zero / denormals-are-zero for the audio thread. The double-precision
// shelving filters decay into denormals on silence, which costs many times the normal
// price per sample on x86; the host's own MXCSR is restored when the guard goes out of scope.
#pragma once

#if defined(__SSE2__) || defined(__x86_64__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <xmmintrin.h>
#define VELOTHRIX_HAVE_MXCSR 1
#endif

class FloatGuard {
public:
    // audio thread
    FloatGuard() noexcept {
#ifdef VELOTHRIX_HAVE_MXCSR
        saved = _mm_getcsr();
        _mm_setcsr(saved | flushToZeroBit | denormalsAreZeroBit);
#endif
    }
    ~FloatGuard() {
#ifdef VELOTHRIX_HAVE_MXCSR
        _mm_setcsr(saved);
#endif
    }
    FloatGuard(const FloatGuard&) = delete;
    FloatGuard& operator=(const FloatGuard&) = delete;

    static constexpr unsigned int flushToZeroBit = 0x8000u;
    static constexpr unsigned int denormalsAreZeroBit = 0x0040u;

private:
#ifdef VELOTHRIX_HAVE_MXCSR
    unsigned int saved = 0;
#endif
};
