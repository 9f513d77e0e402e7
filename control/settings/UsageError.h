// A mistake in what the user asked for: every room throws it for a bad option or value, and the
// command line reports it on stderr with exit status 2.
#pragma once

#include <stdexcept>

namespace control {

// A mistake in what the user asked for: reported on stderr with exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace control
