cmake_minimum_required(VERSION 3.20)
# Compiles a host source that includes both public headers in every language mode a host may
# use, with -Wall -Wextra -pedantic -Werror: C89, C99, C11, C++98, C++11, C++20, and beside winsock2.h
# in either order. Then checks that a
# 64-bit Windows build (_WIN64, which every 64-bit Windows compiler defines) stops at the
# headers' #error with its message. The native compiler, where there is one, compiles the
# non-Windows part (the connection record alone) in the same modes.
string(RANDOM LENGTH 8 ALPHABET 0123456789abcdef run_id)
set(run ${WORK_DIR}/header-run-${run_id})
file(MAKE_DIRECTORY ${run})

set(source_text [=[
#include "qortrans.h"
#include "qorutil.h"
#include "qortrans.h" /* twice: the include guards hold */

int qor_header_probe(void);
int qor_header_probe(void)
{
    ConnectionEntry entry;
    entry.nID = 1;
    return (int)sizeof entry + entry.nID + QOR_WM_TRANSFER_NOTIFY + QOR_NOTIFY_RECEIVE_DONE;
}

#ifdef _WIN32
int qor_header_name_probe(void);
int qor_header_name_probe(void)
{
    WCHAR path[64];
    return qorIncomingFilePathW(path, 64, L"C:\\in", (HWND)0, 1, 2);
}
#endif
]=])
file(WRITE ${run}/probe.c "${source_text}")
file(WRITE ${run}/probe.cpp "${source_text}")

set(failures "")
function(compile compiler mode source)
  execute_process(COMMAND ${compiler} -std=${mode} -Wall -Wextra -pedantic -Werror -fsyntax-only -I${INCLUDE_DIR}
                          ${ARGN} ${source}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    string(APPEND failures "${compiler} -std=${mode} ${ARGN}:\n${out}${err}\n")
    set(failures "${failures}" PARENT_SCOPE)
  else()
    message(STATUS "clean: ${compiler} -std=${mode} ${ARGN}")
  endif()
endfunction()

set(compilers "${CC}|${CXX}")
find_program(NATIVE_CC NAMES cc gcc clang)
find_program(NATIVE_CXX NAMES c++ g++ clang++)
if(NATIVE_CC AND NATIVE_CXX)
  list(APPEND compilers "${NATIVE_CC}|${NATIVE_CXX}")
endif()
foreach(pair IN LISTS compilers)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 cc)
  list(GET pair 1 cxx)
  foreach(mode c89 c99 c11)
    compile(${cc} ${mode} ${run}/probe.c)
  endforeach()
  foreach(mode c++98 c++11 c++20)
    compile(${cxx} ${mode} ${run}/probe.cpp)
  endforeach()
endforeach()

# Sockets beside the headers: winsock2.h (and ws2tcpip.h) before or after them, with or without
# WIN32_LEAN_AND_MEAN, compile without the SDK's warning. The control case, windows.h before
# winsock2.h, must warn: it shows that the compile sees the clash the headers keep away.
set(orders "qortrans.h,qorutil.h,winsock2.h" "winsock2.h,qortrans.h,qorutil.h" "qorutil.h,winsock2.h,ws2tcpip.h"
           "qortrans.h,ws2tcpip.h,qorutil.h")
set(order_index 0)
foreach(order IN LISTS orders "windows.h,winsock2.h")
  string(REPLACE "," ";" headers "${order}")
  set(text "")
  foreach(header IN LISTS headers)
    if(header MATCHES "^qor")
      string(APPEND text "#include \"${header}\"\n")
    else()
      string(APPEND text "#include <${header}>\n")
    endif()
  endforeach()
  string(APPEND text "int qor_order_probe(void);\nint qor_order_probe(void) { return (int)sizeof(SOCKET); }\n")
  math(EXPR order_index "${order_index} + 1")
  foreach(ext c cpp)
    set(source ${run}/order${order_index}.${ext})
    file(WRITE ${source} "${text}")
    set(compiler ${CC})
    set(mode c99)
    if(ext STREQUAL "cpp")
      set(compiler ${CXX})
      set(mode c++11)
    endif()
    foreach(lean "" -DWIN32_LEAN_AND_MEAN)
      execute_process(COMMAND ${compiler} -std=${mode} -Wall -Wextra -pedantic -Werror -fsyntax-only -I${INCLUDE_DIR}
                              ${lean} ${source}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      if(order MATCHES "^windows.h")
        if(lean STREQUAL "" AND (rc EQUAL 0 OR NOT err MATCHES "winsock2.h before windows.h"))
          string(APPEND failures "the control case ${order} (${ext}) compiled without the SDK's warning:\n${err}\n")
        endif()
      elseif(NOT rc EQUAL 0 OR NOT err STREQUAL "")
        string(APPEND failures "${order} (${ext} ${lean}):\n${out}${err}\n")
      else()
        message(STATUS "clean: ${order} (${ext} ${lean})")
      endif()
    endforeach()
  endforeach()
endforeach()

# A 64-bit build is stopped with a message that says why.
foreach(source probe.c probe.cpp)
  set(compiler ${CC})
  if(source STREQUAL "probe.cpp")
    set(compiler ${CXX})
  endif()
  execute_process(COMMAND ${compiler} -D_WIN64 -fsyntax-only -I${INCLUDE_DIR} ${run}/${source}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  foreach(dll QORtrans QORutil)
    if(rc EQUAL 0 OR NOT err MATCHES "#error \"${dll}.dll is a 32-bit DLL")
      string(APPEND failures "${source} with _WIN64: no #error for ${dll}.dll:\n${err}\n")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${run})
