# Writes the hand-written page (tools/zorvane.1) with the project's version
# on its .TH line, compressed when OUT ends in .gz (as the Debian package
# ships it). Run as a script:
#   cmake -DPAGE=tools/zorvane.1 -DVERSION=x.y.z -DOUT=zorvane.1[.gz] -P ZorvaneManPage.cmake
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})

file(READ ${PAGE} page)
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"zorvane [^\"]*\"" "\\1\"zorvane ${VERSION}\"" page "${page}")
if(NOT page MATCHES "\n\\.TH [^\n]*\"zorvane ${VERSION}\"")
  message(FATAL_ERROR "${PAGE}: no .TH line with \"zorvane VERSION\" to set")
endif()
if(NOT OUT MATCHES "\\.gz$")
  file(WRITE ${OUT} "${page}")
  return()
endif()
find_program(GZIP gzip REQUIRED)
file(WRITE ${dir}/zorvane.1 "${page}")
execute_process(COMMAND ${GZIP} -9nf ${dir}/zorvane.1 RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed")
endif()
