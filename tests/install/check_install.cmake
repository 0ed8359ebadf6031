# The install rules of a build, laid out into a folder of their own: exactly the program, its menu entry,
# its icon, and the licence texts, the program's own among them. Run as cmake -P with BUILD (the build
# folder), SOURCE (the source folder) and PREFIX (an empty folder to fill, removed again afterwards).
foreach(required BUILD SOURCE PREFIX)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "check_install: ${required} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DCMAKE_INSTALL_PREFIX=${PREFIX} -DDOVRA_INSTALL_LAYOUT_TEST=ON
          -P "${BUILD}/cmake_install.cmake"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_install: the install failed (${status}):\n${output}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
# GNUInstallDirs gives bin and share under any prefix on Debian.
set(expected
  bin/dovra-remote
  share/applications/com.dovrateam.dovraremote.desktop
  share/dovra-remote/LICENSE
  share/dovra-remote/THIRD-PARTY-LICENSES.txt
  share/icons/hicolor/scalable/apps/com.dovrateam.dovraremote.svg)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "check_install: installed\n  ${installed}\nexpected\n  ${expected}")
endif()

file(SHA256 "${SOURCE}/LICENSE" wanted)
file(SHA256 "${PREFIX}/share/dovra-remote/LICENSE" got)
if(NOT wanted STREQUAL got)
  message(FATAL_ERROR "check_install: the installed LICENSE differs from the source's")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "check_install: ${installed}")
