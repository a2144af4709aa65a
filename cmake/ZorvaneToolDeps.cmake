# The host tool needs headers the library does not (scripts/install-deps
# main installs them all). Without them the library is still built, alone:
# ZORVANE_BUILD_TOOLS is turned off for this configure, and the step says
# which packages are missing and what to run.
set(ZORVANE_DYGRAPHS_DIR /usr/share/javascript/dygraphs CACHE PATH
    "Where Debian's libjs-dygraphs puts dygraph.min.js and dygraph.min.css")
set(zorvane_missing "")
foreach(need "CLI/CLI.hpp|libcli11-dev" "nlohmann/json.hpp|nlohmann-json3-dev" "boost/beast.hpp|libboost-dev"
       "mosquitto.h|libmosquitto-dev")
  string(REPLACE "|" ";" need "${need}")
  list(GET need 0 header)
  list(GET need 1 package)
  string(MAKE_C_IDENTIFIER "ZORVANE_HAS_${header}" found)
  # The build machine's headers, also for the cross build (tools/CMakeLists.txt
  # then puts only these directories in the compiler's path).
  find_path(${found} ${header} PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${found})
    list(APPEND zorvane_missing ${package})
  endif()
endforeach()
if(NOT EXISTS ${ZORVANE_DYGRAPHS_DIR}/dygraph.min.js)
  list(APPEND zorvane_missing libjs-dygraphs)
endif()
if(zorvane_missing)
  list(JOIN zorvane_missing " " zorvane_missing)
  message(WARNING "The host tool is not built: it needs ${zorvane_missing} "
                  "(scripts/install-deps main installs them). The library is built alone.")
  set(ZORVANE_BUILD_TOOLS OFF)
endif()
