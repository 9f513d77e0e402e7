# 32-bit Windows (x86) with mingw-w64, its POSIX-threads variant (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VELOTHRIX_MINGW_TRIPLE i686-w64-mingw32)
# SSE2 arithmetic, as in the Linux 32-bit build: no x87 excess precision in the effects.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
