// Counts blocking lock acquisitions made by the current thread while armed: pthread mutex
// locks (a critical section or std::mutex entered without trying), condition waits, rwlock
// locks and semaphore waits. Try-locks are not counted: the audio thread may try.
//
// It works by interposing the pthread entry points in the test program, so it sees what a
// dlopen'd plug-in calls too. Sanitizer runtimes interpose the same functions; there it is off
// (counts() answers false) and the tests that need it skip.
#pragma once

#include <cstddef>

namespace testsupport {

class LockTripwire {
public:
    LockTripwire();   // arms the count for this thread, from zero
    ~LockTripwire();  // disarms
    LockTripwire(const LockTripwire&) = delete;
    LockTripwire& operator=(const LockTripwire&) = delete;

    std::size_t blockingAcquisitions() const;
    static bool counts();
};

}  // namespace testsupport
