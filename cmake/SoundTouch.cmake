# The pitch shifter, built from Debian's source package (scripts/install-deps fetches it) into a
# static library that goes inside the module, so that the module needs no shared SoundTouch and
# sets nothing at load time. Every tree, Windows included, builds it from this one folder.
set(VELOTHRIX_SOUNDTOUCH_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/src/soundtouch-2.3.2" CACHE PATH
    "Unpacked SoundTouch 2.3.2 sources (scripts/install-deps puts them there)")
set(st ${VELOTHRIX_SOUNDTOUCH_SOURCE_DIR})
if(NOT EXISTS ${st}/include/SoundTouch.h OR NOT EXISTS ${st}/source/SoundTouch/TDStretch.cpp)
  message(FATAL_ERROR "SoundTouch sources not found in ${st}: run scripts/install-deps")
endif()

# The anti-alias filter is our own build of the library's (soundtouch/AntiAliasFilter.cpp): the
# same design, rewritten in place, so that a pitch change allocates nothing.
add_library(soundtouch_static STATIC
  ${CMAKE_SOURCE_DIR}/soundtouch/AntiAliasFilter.cpp
  ${st}/source/SoundTouch/BPMDetect.cpp
  ${st}/source/SoundTouch/cpu_detect_x86.cpp
  ${st}/source/SoundTouch/FIFOSampleBuffer.cpp
  ${st}/source/SoundTouch/FIRFilter.cpp
  ${st}/source/SoundTouch/InterpolateCubic.cpp
  ${st}/source/SoundTouch/InterpolateLinear.cpp
  ${st}/source/SoundTouch/InterpolateShannon.cpp
  ${st}/source/SoundTouch/mmx_optimized.cpp
  ${st}/source/SoundTouch/PeakFinder.cpp
  ${st}/source/SoundTouch/RateTransposer.cpp
  ${st}/source/SoundTouch/SoundTouch.cpp
  ${st}/source/SoundTouch/sse_optimized.cpp
  ${st}/source/SoundTouch/TDStretch.cpp)
# SYSTEM: its headers are not held to our warning set.
target_include_directories(soundtouch_static SYSTEM PUBLIC ${st}/include)
target_include_directories(soundtouch_static SYSTEM PRIVATE ${st}/source/SoundTouch)
# Our file alone is held to our warning set.
set_source_files_properties(${CMAKE_SOURCE_DIR}/soundtouch/AntiAliasFilter.cpp PROPERTIES
  COMPILE_OPTIONS "$<TARGET_PROPERTY:velothrix_warnings,INTERFACE_COMPILE_OPTIONS>")
target_compile_definitions(soundtouch_static PUBLIC SOUNDTOUCH_FLOAT_SAMPLES=1)
# The correlation search is a float reduction that vectorises only when reassociation is allowed;
# this subset of fast-math gives that and keeps NaN, infinity and denormals as they are. Never
# -ffast-math or -Ofast: on a link line those add start-up code that switches the loading
# thread to flush-to-zero, and a module must not change its host's floating-point mode.
set(VELOTHRIX_SOUNDTOUCH_FLAGS -O3 -fassociative-math -fno-signed-zeros -fno-trapping-math -fno-math-errno)
target_compile_options(soundtouch_static PRIVATE ${VELOTHRIX_SOUNDTOUCH_FLAGS})
set_target_properties(soundtouch_static PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
unset(st)
