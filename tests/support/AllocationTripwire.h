// Counts heap allocations made by the current thread while armed: operator new in every form,
// and malloc/calloc/realloc where no sanitizer runtime owns them. Linking test_support into a
// test program replaces the global allocation functions of that program.
#pragma once

#include <cstddef>

namespace testsupport {

class AllocationTripwire {
public:
    AllocationTripwire();   // arms the count for this thread, from zero
    ~AllocationTripwire();  // disarms
    AllocationTripwire(const AllocationTripwire&) = delete;
    AllocationTripwire& operator=(const AllocationTripwire&) = delete;

    std::size_t allocations() const;

    // Whether malloc-family calls are counted too (not under a sanitizer, whose runtime owns
    // malloc).
    static bool countsMalloc();
};

}  // namespace testsupport
