// Forced into the control application's sources on Windows: the few POSIX file names they
// use for sound and preset files, in the Windows runtime's terms. Windows files carry no POSIX
// mode bits and no symbolic links that the runtime would follow, so those calls have nothing
// to change there.
#pragma once

#ifdef __cplusplus
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
#ifndef EDQUOT
#define EDQUOT ENOSPC
#endif
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif

inline int fsync(int fd) { return _commit(fd); }
inline int fchmod(int, int) { return 0; }
inline int lstat(const char* path, struct stat* st) { return stat(path, st); }
#endif
