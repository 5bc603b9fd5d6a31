cmake_minimum_required(VERSION 3.20)
# Strips a released binary and keeps its debug information beside it: X.dll.debug next to
# X.dll, linked by name and checksum (.gnu_debuglink), so that gdb and winedbg find it again.
# A Debug build keeps everything in the binary.
#
#   cmake -DFILE=bin/QORtrans.dll -DCONFIG=RelWithDebInfo -DOBJCOPY=... -DSTRIP=... -P strip_debug.cmake
if(CONFIG STREQUAL "Debug")
  return()
endif()
set(debug_file "${FILE}.debug")
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${FILE} ${debug_file} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy --only-keep-debug failed on ${FILE}")
endif()
execute_process(COMMAND ${STRIP} --strip-all ${FILE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "strip failed on ${FILE}")
endif()
get_filename_component(dir ${FILE} DIRECTORY)
get_filename_component(name ${debug_file} NAME)
# The link records the name only; running in the binary's directory keeps paths out of it.
execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${name} ${FILE} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy --add-gnu-debuglink failed on ${FILE}")
endif()
