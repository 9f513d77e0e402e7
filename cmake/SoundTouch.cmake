# The pitch shifter, built from Debian's source package (scripts/install-deps fetches it) into a
# static library that goes inside the module, so that the module needs no shared SoundTouch and
# sets nothing at load time. Every tree, Windows included, builds it from this one folder.
set(VELOTHRIX_SOUNDTOUCH_SOURCE_DIR "${CMAKE_SOURCE_DIR}/.deps/src/soundtouch-2.3.2" CACHE PATH
    "Unpacked SoundTouch 2.3.2 sources (scripts/install-deps puts them there)")
set(st ${VELOTHRIX_SOUNDTOUCH_SOURCE_DIR})
if(NOT EXISTS ${st}/include/SoundTouch.h OR NOT EXISTS ${st}/source/SoundTouch/TDStretch.cpp)
  message(FATAL_ERROR "SoundTouch sources not found in ${st}: run scripts/install-deps")
endif()

# Our files (soundtouch/): the anti-alias filter is our own build of the library's, the same
# design rewritten in place, so that a pitch change allocates nothing; SimdShifter.cpp gives a
# new shifter our kernels of its hottest loops, the SSE2 or the AVX2 build (ShifterKernels.h), and
# the cubic rate transposer, our build of the library's, runs them on mono.
set(velothrix_soundtouch_sources
  ${CMAKE_SOURCE_DIR}/soundtouch/AntiAliasFilter.cpp
  ${CMAKE_SOURCE_DIR}/soundtouch/CubicInterpolation.cpp
  ${CMAKE_SOURCE_DIR}/soundtouch/SimdShifter.cpp
  ${CMAKE_SOURCE_DIR}/soundtouch/Sse2Kernels.cpp)
# The AVX2 kernels exist in the 64-bit builds; the 32-bit ones keep the SSE2 loops alone.
set(VELOTHRIX_SHIFTER_AVX2 OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VELOTHRIX_SHIFTER_AVX2 ON)
  list(APPEND velothrix_soundtouch_sources ${CMAKE_SOURCE_DIR}/soundtouch/Avx2Kernels.cpp)
endif()
add_library(soundtouch_static STATIC
  ${velothrix_soundtouch_sources}
  ${st}/source/SoundTouch/BPMDetect.cpp
  ${st}/source/SoundTouch/cpu_detect_x86.cpp
  ${st}/source/SoundTouch/FIFOSampleBuffer.cpp
  ${st}/source/SoundTouch/FIRFilter.cpp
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
target_include_directories(soundtouch_static PUBLIC ${CMAKE_SOURCE_DIR}/soundtouch)
target_compile_definitions(soundtouch_static PRIVATE VELOTHRIX_SHIFTER_AVX2=$<BOOL:${VELOTHRIX_SHIFTER_AVX2}>)
# Our files alone are held to our warning set.
set(velothrix_warning_options "$<TARGET_PROPERTY:velothrix_warnings,INTERFACE_COMPILE_OPTIONS>")
# The filter design sums its taps in order, as the library's design does.
set_source_files_properties(${CMAKE_SOURCE_DIR}/soundtouch/AntiAliasFilter.cpp PROPERTIES
  COMPILE_OPTIONS "-fno-associative-math;${velothrix_warning_options}")
# The transposer's stereo and wider loops are the library's, under its flags.
set_source_files_properties(${CMAKE_SOURCE_DIR}/soundtouch/CubicInterpolation.cpp PROPERTIES
  COMPILE_OPTIONS "${velothrix_warning_options}")
# The kernels' sums, and the search around them, keep the order and roundings they are written
# with (no reassociation, no fused multiply-add), the same in both builds.
set(velothrix_kernel_options -fno-associative-math -ffp-contract=off ${velothrix_warning_options})
set_source_files_properties(${CMAKE_SOURCE_DIR}/soundtouch/Sse2Kernels.cpp
  ${CMAKE_SOURCE_DIR}/soundtouch/SimdShifter.cpp PROPERTIES COMPILE_OPTIONS "${velothrix_kernel_options}")
if(VELOTHRIX_SHIFTER_AVX2)
  # AVX2 alone, what the run-time check guarantees.
  set(avx2_options -mavx2 ${velothrix_kernel_options})
  # GCC keeps Windows x64 stacks 16-byte aligned yet may spill 32-byte registers with aligned
  # moves there; the assembler makes every such move an unaligned one (no cost when aligned).
  if(WIN32)
    list(APPEND avx2_options -Wa,-muse-unaligned-vector-move)
  endif()
  set_source_files_properties(${CMAKE_SOURCE_DIR}/soundtouch/Avx2Kernels.cpp PROPERTIES COMPILE_OPTIONS "${avx2_options}")
  unset(avx2_options)
endif()
# The library's TDStretch::newInstance is renamed where it is built; SimdShifter.cpp supplies the
# one every shifter is made by.
set_source_files_properties(${st}/source/SoundTouch/TDStretch.cpp PROPERTIES
  COMPILE_DEFINITIONS newInstance=newInstanceOfTheLibrary)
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
unset(velothrix_soundtouch_sources)
unset(velothrix_warning_options)
unset(velothrix_kernel_options)
