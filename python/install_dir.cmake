# At install time: the directory under the install prefix that receives the
# package, tessara_python_dir. A prefix that is a virtual environment gets it in
# its site-packages, where its interpreter looks, if that interpreter is of the
# version the package is built for; otherwise the configured directory.
set(tessara_python_dir "${TESSARA_PYTHON_INSTALL_DIR}")
set(tessara_venv_config "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/pyvenv.cfg")
if(NOT TESSARA_PYTHON_DIR_CHOSEN AND EXISTS "${tessara_venv_config}")
  file(STRINGS "${tessara_venv_config}" tessara_venv_version REGEX "^version(_info)? *=")
  string(REGEX REPLACE "^version(_info)? *= *([0-9]+\\.[0-9]+).*" "\\2" tessara_venv_version "${tessara_venv_version}")
  if(NOT tessara_venv_version STREQUAL TESSARA_PYTHON_VERSION)
    message(FATAL_ERROR "The virtual environment ${CMAKE_INSTALL_PREFIX} is for Python '${tessara_venv_version}', "
      "this build's package for Python ${TESSARA_PYTHON_VERSION}: configure with "
      "-DPython3_EXECUTABLE=${CMAKE_INSTALL_PREFIX}/bin/python3 to build it for that one")
  endif()
  set(tessara_python_dir "lib/python${TESSARA_PYTHON_VERSION}/site-packages")
endif()
