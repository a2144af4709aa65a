# Writes zorvane.1.gz from the tool's own help, so the manual page says
# what the installed program does. Run as a script:
#   cmake -DTOOL=path/to/zorvane -DVERSION=x.y.z -DOUT=zorvane.1.gz -P ZorvaneManPage.cmake
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})

set(include "[COMMANDS]\n")
foreach(command monitor simulate decode sbus hid)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} ${command} --help failed")
  endif()
  # troff reads a backslash as an escape, and a leading dot or quote as a
  # request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND include ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${dir}/zorvane.h2m "${include}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
          "--name=talk to the device through the Zorvane library"
          --include=${dir}/zorvane.h2m --output=${dir}/zorvane.1 ${TOOL}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed")
endif()
execute_process(COMMAND ${GZIP} -9nf ${dir}/zorvane.1 RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed")
endif()
