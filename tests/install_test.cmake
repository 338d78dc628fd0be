# Installs BUILD_DIR into PREFIX, then checks the installed manual page and
# runs the installed binary, which must answer 0 or 49 and log its first line.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed:\n${out}${err}")
endif()
if(NOT EXISTS ${PREFIX}/share/man/man1/console-user-check.1)
  message(FATAL_ERROR "no manual page at ${PREFIX}/share/man/man1/console-user-check.1")
endif()
execute_process(COMMAND ${PREFIX}/bin/console-user-check RESULT_VARIABLE status ERROR_VARIABLE log)
if(NOT status MATCHES "^(0|49)$")
  message(FATAL_ERROR "installed binary answered '${status}', not 0 or 49:\n${log}")
endif()
if(NOT log MATCHES "console-user-check\\[[0-9]+:[0-9]+\\] Is Any User Logged in Check Begin ")
  message(FATAL_ERROR "installed binary did not log its first line:\n${log}")
endif()
file(REMOVE_RECURSE ${PREFIX})
