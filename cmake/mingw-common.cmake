# Shared by the two mingw-w64 toolchain files, which set VELOTHRIX_MINGW_TRIPLE first.
set(CMAKE_C_COMPILER ${VELOTHRIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELOTHRIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELOTHRIX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${VELOTHRIX_MINGW_TRIPLE})
# scripts/windows-deps builds each library against those it has already put into the tree's deps/.
if(VELOTHRIX_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VELOTHRIX_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Everything static: the modules and programs need no libstdc++, libgcc or winpthread DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Test programs run under Wine (ctest goes through the emulator): scripts/wine-run gives them
# the project's prefix and Unix line ends.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
