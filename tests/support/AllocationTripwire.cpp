/*
 * Replaces the program's global operator new and delete, and with glibc and no sanitizer also
 * malloc, calloc and realloc, so that allocations can be counted. Each replaced allocation
 * function goes through note(), which adds to a per-thread counter while that thread is armed, and
 * then takes its memory from an allocator that does not count. A tripwire object holds no state of
 * its own: its constructor zeroes and arms the calling thread's counter, and its destructor
 * disarms it.
 */
#include "AllocationTripwire.h"

#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRIPWIRE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRIPWIRE_SANITIZED 1
#endif
// Sanitizer runtimes own malloc; elsewhere the program's own malloc forwards to glibc's.
#if !defined(TRIPWIRE_SANITIZED) && defined(__GLIBC__)
#define TRIPWIRE_COUNTS_MALLOC 1
#endif

#ifdef TRIPWIRE_COUNTS_MALLOC
// glibc's own entry points, so that the replacements below can forward without recursion.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
#endif

namespace {

// Bypasses the malloc replacement below, which would call note() again and count one operator new
// twice.
void* rawMalloc(std::size_t size) noexcept {
#ifdef TRIPWIRE_COUNTS_MALLOC
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

thread_local bool armed = false;
thread_local std::size_t counted = 0;

void note() noexcept {
    if (armed) ++counted;
}

void* allocate(std::size_t size) {
    note();
    // malloc(0) may return null, which the next line would take for failure, while operator new
    // must give a non-null pointer.
    if (size == 0) size = 1;
    if (void* p = rawMalloc(size)) return p;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    note();
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes at 16 become (20 +
    // 15) / 16 * 16 = 32, and 0 bytes become 16.
    const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
#ifdef _WIN32
    if (void* p = _aligned_malloc(rounded, align)) return p;
#else
    if (void* p = std::aligned_alloc(align, rounded)) return p;
#endif
    throw std::bad_alloc();
}

}  // namespace

namespace testsupport {

AllocationTripwire::AllocationTripwire() {
    // The counter belongs to the thread, so a second tripwire on it restarts the first one's
    // count, and whichever ends first disarms both.
    counted = 0;
    armed = true;
}

AllocationTripwire::~AllocationTripwire() { armed = false; }

std::size_t AllocationTripwire::allocations() const { return counted; }

bool AllocationTripwire::countsMalloc() {
#ifdef TRIPWIRE_COUNTS_MALLOC
    return true;
#else
    return false;
#endif
}

}  // namespace testsupport

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // A bad_alloc that escaped a noexcept function would end the program, so failure becomes null;
    // the attempt has been counted by then.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#ifdef _WIN32
// Windows' aligned blocks have their own release.
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { _aligned_free(p); }
#else
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

#ifdef TRIPWIRE_COUNTS_MALLOC
extern "C" void* malloc(std::size_t size) {
    note();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    note();
    return __libc_calloc(count, size);
}
// Each call counts as one, even if the block shrinks or stays in place.
extern "C" void* realloc(void* p, std::size_t size) {
    note();
    return __libc_realloc(p, size);
}
#endif
