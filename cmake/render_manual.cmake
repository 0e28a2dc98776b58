# Renders the manual page as plain text with Windows line ends, for the Windows package.
# Usage: cmake -DGROFF=groff -DINPUT=zemra.1 -DOUTPUT=zemra.txt -P render_manual.cmake
execute_process(
  COMMAND ${GROFF} -man -Tascii -P-cbou ${INPUT}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff failed on ${INPUT} (${result}): ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
