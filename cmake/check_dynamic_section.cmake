# Run after the optimised engine is linked (pellumbrix_link_for_start): fails the
# build when its dynamic section names a shared library other than the C library,
# libm, the dynamic linker and the allocator, so that a library whose loading a
# start would pay for cannot come back unnoticed.
#   cmake -DPROGRAM=path -P check_dynamic_section.cmake
cmake_minimum_required(VERSION 3.25)
find_program(READELF readelf)
if(NOT READELF)
  message(STATUS "no readelf: the dynamic section of ${PROGRAM} is not checked")
  return()
endif()
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" needed "${dynamic}")
set(allowed libc.so.6 libm.so.6 ld-linux-x86-64.so.2 libmimalloc.so.2)
list(JOIN allowed ", " allowed_text)
foreach(line IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]*)\\]" "\\1" library "${line}")
  if(NOT library IN_LIST allowed)
    message(FATAL_ERROR "${PROGRAM} loads ${library} at start; only ${allowed_text} may be named in its dynamic section")
  endif()
endforeach()
