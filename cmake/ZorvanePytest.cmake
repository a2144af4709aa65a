# zorvane_add_pytest(NAME <test> DIRECTORY <dir> ENVIRONMENT <VAR=value>...)
# Registers a pytest suite as one test, if a Python with pytest is found
# (Debian's python3-pytest installs it for /usr/bin/python3).
find_program(ZORVANE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZORVANE_PYTHON NAMES python3)
if(ZORVANE_PYTHON)
  execute_process(COMMAND ${ZORVANE_PYTHON} -c "import pytest" RESULT_VARIABLE ZORVANE_NO_PYTEST
                  OUTPUT_QUIET ERROR_QUIET)
else()
  set(ZORVANE_NO_PYTEST ON)
endif()

function(zorvane_add_pytest)
  cmake_parse_arguments(arg "" "NAME;DIRECTORY" "ENVIRONMENT" ${ARGN})
  if(ZORVANE_NO_PYTEST)
    message(STATUS "pytest not found for python3: ${arg_NAME} is skipped")
    return()
  endif()
  add_test(NAME ${arg_NAME}
    COMMAND ${ZORVANE_PYTHON} -m pytest -q -p no:cacheprovider ${arg_DIRECTORY})
  set_tests_properties(${arg_NAME} PROPERTIES
    ENVIRONMENT "${arg_ENVIRONMENT};PYTHONDONTWRITEBYTECODE=1")
endfunction()
