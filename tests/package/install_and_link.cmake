cmake_minimum_required(VERSION 3.20)
# Installs the Windows build into a prefix of this run's own, checks the installed layout and
# the import libraries, builds the C host of host/ against the prefix with find_package(QOR) and
# runs it under the emulator (Wine). The run directory is removed when everything passed.
string(RANDOM LENGTH 8 ALPHABET 0123456789abcdef run_id)
set(run ${WORK_DIR}/package-run-${run_id})
set(prefix ${run}/prefix)
file(REMOVE_RECURSE ${run})
file(MAKE_DIRECTORY ${run})

function(run_step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${run} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

set(expected
    bin/QORtrans.dll bin/QORutil.dll bin/qorhost.exe
    include/qortrans.h include/qorutil.h
    lib/libQORtrans.dll.a lib/libQORutil.dll.a lib/QORtrans.def lib/QORutil.def
    lib/cmake/QOR/QORConfig.cmake lib/cmake/QOR/QORConfigVersion.cmake lib/cmake/QOR/QORTargets.cmake
    share/doc/QOR/calling.md)
if(NOT CONFIG STREQUAL "Debug")
  list(APPEND expected bin/QORtrans.dll.debug bin/QORutil.dll.debug bin/qorhost.exe.debug)
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()

# The lib.exe lists name decorated symbols: one line per export of the DLL's export table.
file(STRINGS ${prefix}/lib/QORtrans.def trans_def REGEX "^    fn")
list(FIND trans_def "    fnSendDataW@20" at)
list(FIND trans_def "    fnConvertFile" cdecl_at)
if(at EQUAL -1 OR cdecl_at EQUAL -1)
  message(FATAL_ERROR "lib/QORtrans.def does not list fnSendDataW@20 and fnConvertFile:\n${trans_def}")
endif()

# Release binaries are stripped: no symbol table left, and a link to their debug file.
if(NOT CONFIG STREQUAL "Debug")
  foreach(dll QORtrans QORutil)
    execute_process(COMMAND ${OBJDUMP} -h ${prefix}/bin/${dll}.dll OUTPUT_VARIABLE sections)
    if(NOT sections MATCHES "gnu_debuglink" OR sections MATCHES "debug_info")
      message(FATAL_ERROR "bin/${dll}.dll is not stripped with a debug link:\n${sections}")
    endif()
  endforeach()
endif()

set(generator_args "")
if(GENERATOR)
  set(generator_args -G ${GENERATOR})
endif()
run_step("configuring the host" ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${run}/host ${generator_args}
         -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run_step("building the host" ${CMAKE_COMMAND} --build ${run}/host)
run_step("running the host" ${EMULATOR} ${run}/host/package_host.exe)
message(STATUS "${step_output}")
if(NOT step_output MATCHES "package host: all checks passed")
  message(FATAL_ERROR "the host did not pass its checks:\n${step_output}")
endif()

# A 64-bit project is refused by the package's version file.
file(MAKE_DIRECTORY ${run}/probe64)
file(WRITE ${run}/probe64/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.20)\nproject(probe64 NONE)\nset(CMAKE_SIZEOF_VOID_P 8)\n"
     "find_package(QOR CONFIG PATHS ${prefix} NO_DEFAULT_PATH)\n"
     "if(QOR_FOUND)\n  message(FATAL_ERROR \"QOR found for a 64-bit project\")\nendif()\n")
run_step("the 64-bit probe" ${CMAKE_COMMAND} -S ${run}/probe64 -B ${run}/probe64/build)

file(REMOVE_RECURSE ${run})
