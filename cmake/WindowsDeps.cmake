# The static SoundTouch and RNNoise of a Windows tree, built by scripts/windows-deps into the
# tree's deps/ folder; the targets carry the names the Linux trees give them.
set(VELOTHRIX_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps CACHE PATH "Prefix of the Windows tree's static libraries")
foreach(lib libSoundTouch.a librnnoise.a)
  if(NOT EXISTS ${VELOTHRIX_WINDOWS_DEPS}/lib/${lib})
    message(FATAL_ERROR "${VELOTHRIX_WINDOWS_DEPS}/lib/${lib} is missing: run scripts/windows-deps first")
  endif()
endforeach()

add_library(PkgConfig::SOUNDTOUCH STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SOUNDTOUCH PROPERTIES
  IMPORTED_LOCATION ${VELOTHRIX_WINDOWS_DEPS}/lib/libSoundTouch.a
  INTERFACE_INCLUDE_DIRECTORIES ${VELOTHRIX_WINDOWS_DEPS}/include/soundtouch)
add_library(rnnoise_static STATIC IMPORTED GLOBAL)
set_target_properties(rnnoise_static PROPERTIES
  IMPORTED_LOCATION ${VELOTHRIX_WINDOWS_DEPS}/lib/librnnoise.a
  INTERFACE_INCLUDE_DIRECTORIES ${VELOTHRIX_WINDOWS_DEPS}/include)
