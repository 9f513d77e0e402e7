/*
 * Each wrapper here notes the call, then forwards it to the C library's definition with arguments
 * and result unchanged. A note adds to the count only while the calling thread is armed, which a
 * LockTripwire object does for its lifetime. Under the address or thread sanitizer the wrappers
 * are left out, so the count stays at zero.
 */
#include "LockTripwire.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOCK_TRIPWIRE_OFF 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOCK_TRIPWIRE_OFF 1
#endif
#endif

#ifndef LOCK_TRIPWIRE_OFF
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#endif

namespace {
// Per thread, so locks taken by other threads do not disturb the count and updating it needs no
// lock of its own.
thread_local bool armed = false;
thread_local std::size_t counted = 0;
}  // namespace

#ifndef LOCK_TRIPWIRE_OFF
namespace {

void note() noexcept {
    if (armed) ++counted;
}

// The next definition in load order: the C library's.
template <typename F>
F next(const char* name) noexcept {
    // RTLD_NEXT skips this object's own definitions; a default lookup could find the wrapper
    // below, which would then call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using MutexLock = int (*)(pthread_mutex_t*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using RwLock = int (*)(pthread_rwlock_t*);
using SemWait = int (*)(sem_t*);

// Resolved before main, while the program has one thread.
const MutexLock realMutexLock = next<MutexLock>("pthread_mutex_lock");
const CondWait realCondWait = next<CondWait>("pthread_cond_wait");
const CondTimedWait realCondTimedWait = next<CondTimedWait>("pthread_cond_timedwait");
const RwLock realRdLock = next<RwLock>("pthread_rwlock_rdlock");
const RwLock realWrLock = next<RwLock>("pthread_rwlock_wrlock");
const SemWait realSemWait = next<SemWait>("sem_wait");

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    note();
    return realMutexLock(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    note();
    return realCondWait(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* at) {
    note();
    return realCondTimedWait(cond, mutex, at);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    note();
    return realRdLock(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    note();
    return realWrLock(lock);
}

int sem_wait(sem_t* sem) {
    note();
    return realSemWait(sem);
}

}  // extern "C"
#endif

namespace testsupport {

LockTripwire::LockTripwire() {
    // The state is the thread's, not the object's: a tripwire nested in another zeroes the outer
    // count, and disarms it on leaving.
    counted = 0;
    armed = true;
}

LockTripwire::~LockTripwire() { armed = false; }

// Answers for the calling thread, so it must be asked on the thread that armed the tripwire.
std::size_t LockTripwire::blockingAcquisitions() const { return counted; }

#ifdef LOCK_TRIPWIRE_OFF
bool LockTripwire::counts() { return false; }
#else
bool LockTripwire::counts() { return true; }
#endif

}  // namespace testsupport
