# The shared object's freestanding link on Linux, and the check, made when the
# build is configured, that this build's flags allow it.

set(ZORVANE_FREESTANDING_MODULE ${CMAKE_CURRENT_LIST_FILE})

# Links target against nothing at all: no NEEDED entry, no undefined symbol.
# The stack protector (a default of many distributions' compilers and
# package flags) would call into the C library, so it is off for these few
# leaf functions, which keep no arrays on the stack; compiler helpers come
# from the static libgcc.
function(zorvane_link_freestanding target)
  target_compile_options(${target} PRIVATE -fno-stack-protector)
  target_link_options(${target} PRIVATE -nostdlib -Wl,--no-undefined)
  target_link_libraries(${target} PRIVATE gcc)
endfunction()

# Sets result to whether target links freestanding with everything this
# build adds to it: CMAKE_CXX_FLAGS and the build type's flags, the shared
# linker flags, and whatever a parent project gave it (add_compile_options,
# add_link_options, link_libraries, compile definitions). Sanitizers,
# coverage and profiling instrument every function with calls into their
# runtime; rather than guess them from flag names, the target's own sources
# are linked that way in a scratch project. The answer is kept until any of
# those inputs change.
function(zorvane_check_freestanding target result)
  set(inputs "")
  set(variables CMAKE_BUILD_TYPE CMAKE_CXX_FLAGS CMAKE_SHARED_LINKER_FLAGS CMAKE_POSITION_INDEPENDENT_CODE)
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
    list(APPEND variables CMAKE_CXX_FLAGS_${config} CMAKE_SHARED_LINKER_FLAGS_${config})
  endif()
  foreach(variable IN LISTS variables)
    string(APPEND inputs "set(${variable} [==[${${variable}}]==])\n")
  endforeach()

  get_target_property(sources ${target} SOURCES)
  set(absolute "")
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND absolute "${source}")
  endforeach()
  string(APPEND inputs "set(check_SOURCES [==[${absolute}]==])\n")
  # The target's properties start as the directory's, so a parent project's
  # options are among them.
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_OPTIONS LINK_LIBRARIES
                   CXX_STANDARD CXX_EXTENSIONS CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value ${target} ${property})
    if(NOT value)
      set(value "")
    endif()
    string(APPEND inputs "set(check_${property} [==[${value}]==])\n")
  endforeach()
  get_directory_property(definitions COMPILE_DEFINITIONS)
  string(APPEND inputs "set(check_DIRECTORY_DEFINITIONS [==[${definitions}]==])\n")

  set(compiler "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}")
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND compiler "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
  endif()
  string(SHA256 key "${compiler}\n${inputs}")
  if(DEFINED ZORVANE_FREESTANDING_LINKS AND ZORVANE_FREESTANDING_CHECKED STREQUAL key)
    set(${result} ${ZORVANE_FREESTANDING_LINKS} PARENT_SCOPE)
    return()
  endif()

  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/freestanding-check)
  file(REMOVE_RECURSE ${scratch})
  file(WRITE ${scratch}/inputs.cmake "${inputs}")
  try_compile(links ${scratch}/build ${PROJECT_SOURCE_DIR}/cmake/freestanding-check ZorvaneFreestandingCheck
    CMAKE_FLAGS ${compiler} "-DZORVANE_CHECK_INPUTS=${scratch}/inputs.cmake"
                "-DZORVANE_FREESTANDING_MODULE=${ZORVANE_FREESTANDING_MODULE}"
    OUTPUT_VARIABLE output)
  file(WRITE ${scratch}/output.log "${output}")
  if(NOT links)
    message(STATUS "Zorvane: this build's flags need a runtime library (a sanitizer, coverage or "
                   "profiling), so the library links the C library (${scratch}/output.log)")
  endif()
  set(ZORVANE_FREESTANDING_LINKS ${links} CACHE INTERNAL "Whether the library links freestanding")
  set(ZORVANE_FREESTANDING_CHECKED ${key} CACHE INTERNAL "The inputs ZORVANE_FREESTANDING_LINKS was found with")
  set(${result} ${links} PARENT_SCOPE)
endfunction()
