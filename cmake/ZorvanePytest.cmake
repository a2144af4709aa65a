# zorvane_add_pytest(NAME <test> DIRECTORY <dir or file> [MODULES <module>...] [ARGS <pytest arg>...]
#                    ENVIRONMENT <VAR=value>...)
# Registers a pytest suite as one test. A missing Python module is a
# configure error, not a quietly skipped suite: with tests on, every suite
# runs (Debian's python3-pytest and friends install them for /usr/bin/python3).
find_program(ZORVANE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZORVANE_PYTHON NAMES python3)
if(NOT ZORVANE_PYTHON)
  message(FATAL_ERROR "python3 is needed for the tests (or configure with -DZORVANE_BUILD_TESTS=OFF)")
endif()

function(zorvane_add_pytest)
  cmake_parse_arguments(arg "" "NAME;DIRECTORY" "ENVIRONMENT;MODULES;ARGS" ${ARGN})
  foreach(module IN ITEMS pytest ${arg_MODULES})
    execute_process(COMMAND ${ZORVANE_PYTHON} -c "import ${module}" RESULT_VARIABLE missing
                    OUTPUT_QUIET ERROR_QUIET)
    if(missing)
      message(FATAL_ERROR "${arg_NAME} needs the Python module ${module} for ${ZORVANE_PYTHON} "
                          "(scripts/install-deps installs it, or configure with -DZORVANE_BUILD_TESTS=OFF)")
    endif()
  endforeach()
  add_test(NAME ${arg_NAME}
    COMMAND ${ZORVANE_PYTHON} -m pytest -q -p no:cacheprovider ${arg_ARGS} ${arg_DIRECTORY})
  set_tests_properties(${arg_NAME} PROPERTIES
    ENVIRONMENT "${arg_ENVIRONMENT};PYTHONDONTWRITEBYTECODE=1")
endfunction()
