cmake_minimum_required(VERSION 3.20)
# Makes the import library of one DLL from its export table.
#
# The export table maps each undecorated export name to its decorated __stdcall symbol
# ("fnSendDataW = fnSendDataW@20"). A host compiled against the headers calls the decorated
# symbol (_fnSendDataW@20), while the DLL exports the plain name, so the import library has to
# carry both: an import .def that lists the decorated names ("fnSendDataW@20"), turned into an
# archive by dlltool with --kill-at, whose entries name the plain export. The import .def is
# also what lib.exe takes to make an MSVC import library.
#
#   cmake -DDEF=QORtrans.def -DIMPORT_DEF=out/QORtrans.def -DDLLTOOL=... -DDLL_NAME=QORtrans.dll
#         -DIMPLIB=out/libQORtrans.dll.a [-DLLVM_DLLTOOL=... -DMSVC_IMPLIB=out/QORtrans.lib] -P import_library.cmake
foreach(var DEF IMPORT_DEF DLLTOOL DLL_NAME IMPLIB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "import_library.cmake needs -D${var}=...")
  endif()
endforeach()

file(STRINGS ${DEF} lines)
set(out "; Import list of ${DLL_NAME}: the decorated symbol of every export (generated from its\n")
string(APPEND out "; export table). lib /def:this.def /machine:x86 makes an MSVC import library from it.\n")
string(APPEND out "LIBRARY ${DLL_NAME}\nEXPORTS\n")
set(in_exports OFF)
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  elseif(line STREQUAL "EXPORTS")
    set(in_exports ON)
  elseif(in_exports)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*([A-Za-z_][A-Za-z0-9_]*@[0-9]+)$")
      # The exported name must be the decorated symbol without its decoration, or --kill-at
      # would import a name the DLL does not export.
      set(name "${CMAKE_MATCH_1}")
      set(symbol "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "@[0-9]+$" "" plain "${symbol}")
      if(NOT plain STREQUAL name)
        message(FATAL_ERROR "${DEF}: ${name} is exported as ${symbol}; the import library cannot name it")
      endif()
      string(APPEND out "    ${symbol}\n")
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      string(APPEND out "    ${line}\n") # __cdecl: no decoration
    else()
      message(FATAL_ERROR "${DEF}: cannot read the export line \"${line}\"")
    endif()
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${DEF}: no exports")
endif()

# Written only when it changes, so that the archive is not rebuilt for nothing.
file(WRITE ${IMPORT_DEF}.new "${out}")
file(COPY_FILE ${IMPORT_DEF}.new ${IMPORT_DEF} ONLY_IF_DIFFERENT)
file(REMOVE ${IMPORT_DEF}.new)

file(REMOVE ${IMPLIB})
execute_process(COMMAND ${DLLTOOL} --input-def ${IMPORT_DEF} --dllname ${DLL_NAME} --kill-at
                        --output-lib ${IMPLIB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed (${rc}) for ${IMPORT_DEF}")
endif()

# The MSVC import library from the same list: -k (kill-at) as above, so an MSVC host's call of
# _fnSendDataW@20 imports the plain export fnSendDataW; -m i386 for the 32-bit COFF format.
if(DEFINED MSVC_IMPLIB)
  file(REMOVE ${MSVC_IMPLIB})
  execute_process(COMMAND ${LLVM_DLLTOOL} -m i386 -d ${IMPORT_DEF} -D ${DLL_NAME} -k -l ${MSVC_IMPLIB}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "llvm-dlltool failed (${rc}) for ${IMPORT_DEF}")
  endif()
endif()
