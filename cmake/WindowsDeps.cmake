# The static RNNoise of a Windows tree, built by scripts/windows-deps into the tree's deps/
# folder from the copy bundled in bookworm's OBS source package; the target carries the name
# the Linux trees give Debian's library.
set(VELOTHRIX_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "Prefix of the Windows tree's static libraries")
if(NOT EXISTS ${VELOTHRIX_WINDOWS_DEPS}/lib/librnnoise.a)
  message(FATAL_ERROR "${VELOTHRIX_WINDOWS_DEPS}/lib/librnnoise.a is missing: run scripts/windows-deps first")
endif()
add_library(rnnoise_static STATIC IMPORTED GLOBAL)
set_target_properties(rnnoise_static PROPERTIES
  IMPORTED_LOCATION ${VELOTHRIX_WINDOWS_DEPS}/lib/librnnoise.a
  INTERFACE_INCLUDE_DIRECTORIES ${VELOTHRIX_WINDOWS_DEPS}/include)
