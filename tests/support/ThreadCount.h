// The threads this process runs at the moment, as Linux lists them (0 where it cannot tell).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

namespace testsupport {

inline std::size_t processThreadCount() {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/self/task", error);
    if (error) return 0;
    return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// The count to compare with later: taken after one thread has come and gone, so that a
// runtime that starts a helper of its own with the first thread (a sanitizer's) has done so.
inline std::size_t baselineThreadCount() {
    std::thread([] {}).join();
    return processThreadCount();
}

}  // namespace testsupport
