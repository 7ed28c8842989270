# Installs the Python component of the build BUILD_DIR into a fresh PREFIX and
# imports the package from there, with nothing of the build tree on the path.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The install failed:\n${output}")
endif()
set(check [=[
import sys, tessara, tessara.plot
assert tessara.__file__.startswith(sys.argv[1]), tessara.__file__
r = tessara.gcm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(30, 30), samples=2)
tessara.plot.basins(r)
print("installed", tessara.__version__, "groups", len(r.persistent_groups))
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PREFIX}/${PACKAGE_DIR} MPLBACKEND=Agg
    PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -c "${check}" ${PREFIX}
  WORKING_DIRECTORY ${PREFIX} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "^installed ")
  message(FATAL_ERROR "The installed package does not work:\n${output}")
endif()
