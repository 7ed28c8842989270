# Compiles user_unit.cpp the way a user might: without ARMA_MAT_PREALLOC, with
# Armadillo's default of 16, and with tessara's 4. The first two must be refused
# at compile time with the guard's message, the last one must compile.
# Usage: cmake -DCOMPILER=... -DINCLUDES="dir;dir" -DSOURCE=... -P layout_guard.cmake
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()

function(compile result output)
  execute_process(COMMAND ${COMPILER} ${flags} ${ARGN} ${SOURCE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${status} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

set(expected "tessara needs ARMA_MAT_PREALLOC=4 in every unit that includes its headers: link the CMake target tessara::tessara")
# A refusal must be the unit's first error: the compiler stops there, before
# the rest of the headers it would otherwise go on to parse.
foreach(definition "" -DARMA_MAT_PREALLOC=16 -DARMA_MAT_PREALLOC=8)
  compile(status output -Wfatal-errors ${definition})
  if(status EQUAL 0)
    message(FATAL_ERROR "A unit compiled with '${definition}' was accepted")
  endif()
  string(FIND "${output}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "A unit compiled with '${definition}' failed without the guard's message:\n${output}")
  endif()
  message(STATUS "refused with '${definition}': ${expected}")
endforeach()

compile(status output -DARMA_MAT_PREALLOC=4)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "A unit compiled with -DARMA_MAT_PREALLOC=4 was refused:\n${output}")
endif()
message(STATUS "accepted with -DARMA_MAT_PREALLOC=4")
