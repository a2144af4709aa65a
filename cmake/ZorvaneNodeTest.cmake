# zorvane_add_node_test(NAME <test> PACKAGE <dir> ENVIRONMENT <VAR=value>...)
# Registers a Node.js package's tests (node --test) as one test, with its
# dependencies (not the devDependencies, which scripts/package-npm uses)
# installed by npm ci from its lock file into the build tree
# (never the source tree) by a setup test that runs first. npm ci runs again
# only when the lock file changed. Missing node or npm is a configure error,
# not a quietly skipped suite (scripts/install-deps installs them).
find_program(ZORVANE_NODE NAMES node nodejs)
find_program(ZORVANE_NPM NAMES npm)
if(NOT ZORVANE_NODE OR NOT ZORVANE_NPM)
  message(FATAL_ERROR "node and npm are needed for the Node.js binding's tests "
                      "(scripts/install-deps installs them, or configure with -DZORVANE_BUILD_TESTS=OFF)")
endif()

function(zorvane_add_node_test)
  cmake_parse_arguments(arg "" "NAME;PACKAGE" "ENVIRONMENT" ${ARGN})
  set(modules ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_modules)
  foreach(file IN ITEMS package.json package-lock.json .npmrc)
    configure_file(${arg_PACKAGE}/${file} ${modules}/${file} COPYONLY)
  endforeach()
  add_test(NAME ${arg_NAME}_npm_ci
    COMMAND sh -c "cmp -s package-lock.json node_modules/.installed-from 2>/dev/null || { \"$0\" ci --omit=dev --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-from; }"
            ${ZORVANE_NPM}
    WORKING_DIRECTORY ${modules})
  set_tests_properties(${arg_NAME}_npm_ci PROPERTIES FIXTURES_SETUP ${arg_NAME}_modules)
  add_test(NAME ${arg_NAME}
    COMMAND ${ZORVANE_NODE} --test
    WORKING_DIRECTORY ${arg_PACKAGE})
  # NODE_PATH: the package finds its dependencies in the build tree.
  set_tests_properties(${arg_NAME} PROPERTIES
    FIXTURES_REQUIRED ${arg_NAME}_modules
    ENVIRONMENT "${arg_ENVIRONMENT};NODE_PATH=${modules}/node_modules")
endfunction()
