# systemd-analyze verify finds nothing to say about the unit UNIT (its
# directives, its type, the program it starts): any line it prints, a
# warning included, fails. Skipped (exit 77) without systemd-analyze.
find_program(ANALYZE systemd-analyze)
if(NOT ANALYZE)
  message("systemd-analyze is not installed")
  cmake_language(EXIT 77)
endif()
execute_process(COMMAND ${ANALYZE} verify --man=no ${UNIT}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${UNIT} (exit ${status}):\n${out}")
endif()
