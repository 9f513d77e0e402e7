#include "ApoTypes.h"

#include <cstdlib>

// any thread
LPVOID CoTaskMemAlloc(SIZE_T cb) noexcept {
    // A zero-byte request still gets a distinct block that CoTaskMemFree accepts.
    return std::malloc(cb == 0 ? 1 : cb);
}

// any thread
void CoTaskMemFree(LPVOID pv) noexcept { std::free(pv); }
