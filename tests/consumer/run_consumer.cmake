# Builds and runs a consumer project of tessara in WORK (inside the build tree).
#   MODE=installed     installs BUILD_DIR into WORK/prefix, then the consumer
#                      finds it with find_package(tessara 0.4 REQUIRED)
#   MODE=subdirectory  the consumer adds SOURCE_DIR with add_subdirectory, on a
#                      configuration that cannot find GoogleTest or Google Benchmark
# Usage: cmake -DMODE=... -DSOURCE_DIR=... -DBUILD_DIR=... -DWORK=... -DGENERATOR=...
#              -DCOMPILER=... -P run_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${status}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/run)
set(configure ${CMAKE_COMMAND} -G ${GENERATOR} -B ${WORK}/build -DCMAKE_CXX_COMPILER=${COMPILER})

if(MODE STREQUAL "installed")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)
  foreach(file include/tessara/legacy/scm.hpp include/tessara/analysis/markov.hpp include/tessara/core/armadillo.hpp include/tessara/version.hpp
               include/tessara/core/engine.hpp include/tessara/analysis/results.hpp include/tessara/io/export.hpp
               lib/cmake/tessara/tessaraConfig.cmake lib/cmake/tessara/tessaraConfigVersion.cmake bin/tessara bin/tessara-map)
    if(NOT EXISTS ${WORK}/prefix/${file})
      message(FATAL_ERROR "The install left no ${file}")
    endif()
  endforeach()
  run(${WORK}/prefix/bin/tessara --version)
  if(NOT output MATCHES "^tessara [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "The installed program's --version printed: ${output}")
  endif()
  run(${WORK}/prefix/bin/tessara-map --version)
  if(NOT output MATCHES "^tessara-map [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "The installed tessara-map's --version printed: ${output}")
  endif()
  run(${configure} -S ${SOURCE_DIR}/tests/consumer/installed -DCMAKE_PREFIX_PATH=${WORK}/prefix
      -DCMAKE_BUILD_TYPE=Release)
elseif(MODE STREQUAL "subdirectory")
  # REQUIRED searches for disabled packages are errors: the configuration
  # proves that tessara looks for no test or benchmark dependency.
  run(${configure} -S ${SOURCE_DIR}/tests/consumer/subdirectory -DTESSARA_SOURCE_DIR=${SOURCE_DIR}
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  file(STRINGS ${WORK}/build/CMakeCache.txt options REGEX "^TESSARA_(BUILD_.*|INSTALL):")
  foreach(option IN LISTS options)
    if(NOT option MATCHES ":BOOL=OFF$")
      message(FATAL_ERROR "A subproject's option is on: ${option}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "MODE must be installed or subdirectory")
endif()

# The consumer's own program and what it links, not the subproject's program or MPI library.
run(${CMAKE_COMMAND} --build ${WORK}/build -j 2 --target study)
execute_process(COMMAND ${WORK}/build/study WORKING_DIRECTORY ${WORK}/run
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message(STATUS "study: ${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The consumer's program failed (${status}):\n${output}")
endif()
if(NOT output MATCHES "^tessara [0-9.]+: 2 groups, 1681 cells in the origin's group, image written, messages collected\n$")
  message(FATAL_ERROR "The consumer's program printed:\n${output}")
endif()
file(READ ${WORK}/run/study.h5 magic LIMIT 4 HEX)
if(NOT magic STREQUAL "89484446")
  message(FATAL_ERROR "The consumer's HDF5 export is no HDF5 file")
endif()
file(READ ${WORK}/run/study.json summary)
string(JSON groups GET "${summary}" groups)
if(NOT groups EQUAL 2)
  message(FATAL_ERROR "The consumer's summary gives ${groups} groups, not 2")
endif()
file(READ ${WORK}/run/study.jpg magic LIMIT 3 HEX)
if(NOT magic STREQUAL "ffd8ff")
  message(FATAL_ERROR "The consumer's image is no JPEG file")
endif()
