# Run by cpack once the packages' files are staged (CPACK_PRE_BUILD_SCRIPTS):
# CPack's strip leaves the .comment section, the compilers' version strings,
# which Debian's own builds drop as dh_strip does.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_SYMLINK "${path}")
    continue()
  endif()
  file(READ "${path}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46") # ELF
    execute_process(COMMAND objcopy --remove-section=.comment "${path}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "objcopy could not drop .comment from ${path}")
    endif()
  endif()
endforeach()
