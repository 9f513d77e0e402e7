# Release-type builds of the Windows trees ship their programs without debugging sections
# (velothrix.exe: 31 MB of its 34); the sections go to a file beside the program, PROGRAM.debug,
# which a debugger finds through the link the program keeps (.gnu_debuglink).
# The functions are global once this file is included; the condition is theirs, not a variable
# of the including folder.
function(velothrix_splits_debug out)
  if(VELOTHRIX_WINDOWS AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# velothrix_split_debug(TARGET)
function(velothrix_split_debug target)
  velothrix_splits_debug(split)
  if(NOT split)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# velothrix_add_split_debug_test(NAME TARGET MAX_BYTES): the program is stripped, under
# MAX_BYTES, links its debug file, and that file holds the debugging sections.
function(velothrix_add_split_debug_test name target max_bytes)
  velothrix_splits_debug(split)
  if(NOT split)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOBJDUMP=${CMAKE_OBJDUMP}
                                -DMAX_BYTES=${max_bytes} -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebugCheck.cmake)
endfunction()
