# The static libraries of a Windows tree, built by scripts/windows-deps into the tree's deps/
# folder from Debian's bookworm source packages. The targets carry the names the Linux trees
# give Debian's libraries, so the same CMakeLists.txt files link them.
set(VELOTHRIX_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "Prefix of the Windows tree's static libraries")

# velothrix_windows_library(TARGET FILE [libraries it needs...])
function(velothrix_windows_library target file)
  set(path ${VELOTHRIX_WINDOWS_DEPS}/lib/${file})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run scripts/windows-deps first")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${path}
    INTERFACE_INCLUDE_DIRECTORIES ${VELOTHRIX_WINDOWS_DEPS}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

velothrix_windows_library(rnnoise_static librnnoise.a)
# The sound-file libraries are built for the 64-bit tree only, where velothrix.exe is.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  velothrix_windows_library(PkgConfig::SNDFILE libsndfile.a)
  velothrix_windows_library(PkgConfig::SAMPLERATE libsamplerate.a)
endif()
