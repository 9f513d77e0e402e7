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
# The sound-file libraries of velothrix.exe, in both trees: libsndfile with the codecs behind
# FLAC, Ogg Vorbis, Opus and MP3, each after the libraries that use it.
velothrix_windows_library(velothrix_ogg libogg.a)
velothrix_windows_library(velothrix_vorbis libvorbis.a velothrix_ogg)
velothrix_windows_library(velothrix_vorbisenc libvorbisenc.a velothrix_vorbis)
velothrix_windows_library(velothrix_flac libFLAC.a velothrix_ogg)
velothrix_windows_library(velothrix_opus libopus.a)
# mpg123's file name functions are the wide ones of shlwapi.
velothrix_windows_library(velothrix_mpg123 libmpg123.a shlwapi)
velothrix_windows_library(velothrix_mp3lame libmp3lame.a)
velothrix_windows_library(PkgConfig::SNDFILE libsndfile.a velothrix_flac velothrix_vorbisenc velothrix_opus
  velothrix_mpg123 velothrix_mp3lame)
velothrix_windows_library(PkgConfig::SAMPLERATE libsamplerate.a)
