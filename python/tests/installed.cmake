# Installs the Python component of the build BUILD_DIR and imports the package
# the way its interpreter PYTHON finds it, with nothing of the build tree on the
# path, in a fresh WORK directory. MODE:
#   prefix  into WORK as prefix, found through PYTHONPATH=WORK/PACKAGE_DIR;
#   venv    into a virtual environment made with PYTHON -m venv, found by its
#           interpreter alone;
#   debian  staged (DESTDIR) under the prefixes /usr/local and /usr, found where
#           PYTHON's own site module looks under them;
#   foreign-venv  refused: into a virtual environment of another Python version.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

# Imports tessara, checks it came from under ROOT, ships its stubs and works.
set(check [=[
import os, sys, tessara, tessara.plot
root = os.path.realpath(sys.argv[1])
assert os.path.realpath(tessara.__file__).startswith(root + os.sep), (tessara.__file__, root)
assert os.path.isfile(os.path.join(os.path.dirname(tessara.__file__), "_tessara.pyi"))
r = tessara.gcm(tessara.models.henon(), center=(0, 0), width=(4, 4), cells=(30, 30), samples=2)
tessara.plot.basins(r)
print("installed", tessara.__version__, "groups", len(r.persistent_groups))
]=])

if(MODE STREQUAL "prefix")
  run("The install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${WORK})
  run("The import" ${CMAKE_COMMAND} -E env PYTHONPATH=${WORK}/${PACKAGE_DIR} MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -c "${check}" ${WORK})
elseif(MODE STREQUAL "venv")
  # The system's packages (numpy, matplotlib) stay visible; the venv's own come first.
  run("Making the virtual environment" ${PYTHON} -m venv --system-site-packages ${WORK}/venv)
  run("The install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${WORK}/venv)
  # A build configured for the environment's interpreter chooses the same place.
  run("Asking the environment's interpreter" ${WORK}/venv/bin/python ${PACKAGE_DIR_SCRIPT})
  if(NOT output MATCHES "^lib/python3\\.[0-9]+/site-packages\n$")
    message(FATAL_ERROR "The environment's interpreter would install into '${output}'")
  endif()
  run("The import" ${CMAKE_COMMAND} -E env --unset=PYTHONPATH MPLBACKEND=Agg PYTHONDONTWRITEBYTECODE=1
    ${WORK}/venv/bin/python -c "${check}" ${WORK}/venv)
elseif(MODE STREQUAL "debian")
  # The directories the site module names for the staged /usr (which include
  # /usr/local's), ahead of the machine's own.
  set(find [=[
import site, sys
sys.path[:0] = site.getsitepackages([sys.argv[1] + "/usr"])
sys.argv[1:] = [sys.argv[2]]
]=])
  foreach(prefix /usr/local /usr)
    string(MAKE_C_IDENTIFIER ${prefix} name)
    set(stage ${WORK}/destdir${name})
    run("The install under ${prefix}" ${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${prefix})
    run("The import under ${prefix}" ${CMAKE_COMMAND} -E env --unset=PYTHONPATH MPLBACKEND=Agg
      PYTHONDONTWRITEBYTECODE=1 ${PYTHON} -c "${find}${check}" ${stage} ${stage}${prefix})
  endforeach()
elseif(MODE STREQUAL "foreign-venv")
  file(WRITE ${WORK}/venv/pyvenv.cfg "version = 2.7.18\n")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${WORK}/venv
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB_RECURSE installed ${WORK}/venv/*.py)
  if(status EQUAL 0 OR installed OR NOT output MATCHES "Python[ \n]+'2.7'" OR NOT output MATCHES "package[ \n]+for[ \n]+Python[ \n]+3")
    message(FATAL_ERROR "The install into a Python 2.7 environment was not refused as it should be:\n${output}")
  endif()
  set(output "installed nothing")
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
if(NOT output MATCHES "installed ")
  message(FATAL_ERROR "The installed package does not work:\n${output}")
endif()
