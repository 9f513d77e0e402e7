// Forced into every test source of the Windows trees: the few C library calls the tests use to
// make a private folder and set environment variables, which the Windows runtime names
// differently. Nothing here is used by the plug-in itself.
#pragma once

#ifdef __cplusplus
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <process.h>

// A fresh folder from a pattern ending in XXXXXX, as POSIX does it; null when none could be made.
inline char* mkdtemp(char* pattern) {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::size_t length = std::strlen(pattern);
    if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) return nullptr;
    static unsigned long seed = 0;
    seed ^=
        static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pattern)) ^ static_cast<unsigned long>(_getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = length - 6; i < length; ++i) {
            seed = seed * 1103515245ul + 12345ul;
            pattern[i] = digits[(seed >> 16) % (sizeof digits - 1)];
        }
        if (_mkdir(pattern) == 0) return pattern;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
