/*
 * Raises the process's soft descriptor limit and tells whether a failure came from reaching it; on
 * Windows there is nothing to raise and the answer is 0.
 */
#include "process/DescriptorLimit.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "transport/LocalSocket.h"

namespace control {

#ifdef _WIN32

void raiseDescriptorLimit() {}
long long descriptorLimitReached() { return 0; }

#else

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

long long descriptorLimitReached() {
    // Relies on errno from the call that just failed, so nothing may overwrite it before this
    // point. With another errno, a trial descriptor shows whether one can still be had.
    if (errno != EMFILE) {
        const Fd probe = reserveDescriptor();
        if (probe.valid() || errno != EMFILE) return 0;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<long long>(limit.rlim_cur);
}

#endif

}  // namespace control
