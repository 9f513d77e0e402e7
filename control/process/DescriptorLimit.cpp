#include "process/DescriptorLimit.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace control {

#ifdef _WIN32

void raiseDescriptorLimit() {}
std::string descriptorLimitReached() { return {}; }

#else

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string descriptorLimitReached() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return {};
    }
    if (errno == ENFILE) return "the system has run out of open files";
    if (errno != EMFILE) return {};
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return "this process has reached its limit of " + std::to_string(limit.rlim_cur) +
           " open files (ulimit -n; the hard limit is " +
           (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) + ")";
}

#endif

}  // namespace control
