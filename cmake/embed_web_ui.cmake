# Run as a script (cmake -P) at build time: lists every file of the built page in a GResource description,
cmake_policy(SET CMP0057 NEW)
# each stored compressed, and compiles it into C source that registers itself when the program loads.
# Inputs: DIST (the built page), PREFIX (the resource path), XML and SOURCE (the outputs), COMPILER
# (glib-compile-resources).
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "the built page has no index.html in ${DIST}")
endif()
set(entries "")
foreach(f IN LISTS files)
  string(APPEND entries "    <file compressed=\"true\">${f}</file>\n")
endforeach()
file(WRITE "${XML}" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n${entries}  </gresource>\n</gresources>\n")
execute_process(
  COMMAND "${COMPILER}" --generate-source --c-name dovra_web --sourcedir "${DIST}" --target "${SOURCE}" "${XML}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "glib-compile-resources failed on ${XML}")
endif()
