cmake_minimum_required(VERSION 3.20)
# Installs the Windows build into a prefix of this run's own and checks it as host developers use
# it: the installed layout and the links of its documents, the import lists; the C host of host/
# built with find_package(QOR) and the installed toolchain file, and again with pkg-config's flags;
# both example hosts built from the install; the package's choice of import library by compiler;
# an object of the MSVC ABI linked by lld-link against the MSVC import libraries. Every program
# runs under the emulator (Wine). The run directory is removed when everything passed.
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
    lib/pkgconfig/qortrans.pc lib/pkgconfig/qorutil.pc
    share/QOR/mingw-i686.cmake share/QOR/examples/README.md
    share/QOR/examples/c_host/CMakeLists.txt share/QOR/examples/c_host/qor_example_c.c
    share/QOR/examples/cpp_host/CMakeLists.txt share/QOR/examples/cpp_host/qor_example_cpp.cpp
    share/doc/QOR/README.md share/doc/QOR/LICENSE share/doc/QOR/CHANGELOG.md share/doc/QOR/calling.md
    share/doc/QOR/building.md)
if(MSVC_LIBS)
  list(APPEND expected lib/QORtrans.lib lib/QORutil.lib)
endif()
if(NOT CONFIG STREQUAL "Debug")
  list(APPEND expected bin/QORtrans.dll.debug bin/QORutil.dll.debug bin/qorhost.exe.debug)
endif()
foreach(f IN LISTS expected)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()

# Every relative link of the installed documents leads to an installed file.
file(GLOB_RECURSE documents ${prefix}/share/*.md)
set(checked_links 0)
foreach(document IN LISTS documents)
  file(READ ${document} text)
  get_filename_component(document_dir ${document} DIRECTORY)
  # "](target)" read with FIND: a CMake list does not split inside square brackets.
  while(TRUE)
    string(FIND "${text}" "](" at)
    if(at EQUAL -1)
      break()
    endif()
    math(EXPR at "${at} + 2")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" ")" end)
    string(SUBSTRING "${text}" 0 ${end} target)
    string(REGEX REPLACE "#.*" "" target "${target}")
    if(target MATCHES "^[a-z]+:" OR target STREQUAL "" OR target MATCHES "[ \n]")
      continue()
    endif()
    math(EXPR checked_links "${checked_links} + 1")
    if(NOT EXISTS ${document_dir}/${target})
      file(RELATIVE_PATH shown ${prefix} ${document})
      message(FATAL_ERROR "${shown} links to ${target}, which the install does not hold")
    endif()
  endwhile()
endforeach()
if(checked_links LESS 20)
  message(FATAL_ERROR "only ${checked_links} links found in the installed documents")
endif()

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
set(toolchain ${prefix}/share/QOR/mingw-i686.cmake) # the installed one, as a host developer has it
run_step("configuring the host" ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${run}/host ${generator_args}
         -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run_step("building the host" ${CMAKE_COMMAND} --build ${run}/host)
run_step("running the host" ${EMULATOR} ${run}/host/package_host.exe)
message(STATUS "${step_output}")
if(NOT step_output MATCHES "package host: all checks passed")
  message(FATAL_ERROR "the host did not pass its checks:\n${step_output}")
endif()

# Windows names of this run's files for the programs under Wine (Z: is the Linux root).
function(windows_path path out)
  string(REPLACE "/" "\\" windows "${path}")
  set(${out} "Z:${windows}" PARENT_SCOPE)
endfunction()

# The example hosts, from the install with only the installed toolchain file and the prefix: each
# sends a file and an instruction to itself and checks them; neither needs a DLL of the compiler.
string(RANDOM LENGTH 4096 payload)
foreach(i RANGE 60)
  string(APPEND payload_text "${payload}")
endforeach()
file(WRITE ${run}/payload.bin "${payload_text}")
foreach(example c_host:qor_example_c cpp_host:qor_example_cpp)
  string(REPLACE ":" ";" example "${example}")
  list(GET example 0 dir)
  list(GET example 1 program)
  run_step("configuring the example ${dir}" ${CMAKE_COMMAND} -S ${prefix}/share/QOR/examples/${dir} -B ${run}/${dir}
           ${generator_args} -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_PREFIX_PATH=${prefix})
  run_step("building the example ${dir}" ${CMAKE_COMMAND} --build ${run}/${dir})
  execute_process(COMMAND ${OBJDUMP} -p ${run}/${dir}/${program}.exe OUTPUT_VARIABLE imports)
  string(REGEX MATCHALL "DLL Name: [^\n]*" imports "${imports}")
  if(imports MATCHES "libstdc|libgcc|libwinpthread" OR NOT imports MATCHES "QORtrans.dll")
    message(FATAL_ERROR "${program}.exe imports ${imports}")
  endif()
  file(MAKE_DIRECTORY ${run}/${dir}-inbox)
  windows_path(${run}/payload.bin payload_path)
  windows_path(${run}/${dir}-inbox inbox_path)
  run_step("running the example ${dir}" ${EMULATOR} ${run}/${dir}/${program}.exe ${payload_path} ${inbox_path})
  message(STATUS "${step_output}")
  if(NOT step_output MATCHES "the file and the instruction arrived as sent"
     OR NOT step_output MATCHES "instruction ORDER with the number 4711")
    message(FATAL_ERROR "the example ${dir} did not pass:\n${step_output}")
  endif()
  file(GLOB left ${run}/${dir}-inbox/*)
  if(left)
    message(FATAL_ERROR "the example ${dir} left ${left} behind")
  endif()
endforeach()

# pkg-config: a MinGW host without CMake builds with what the .pc files say, wherever the package lies.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
  run_step("pkg-config --modversion" ${PKG_CONFIG} --modversion qortrans qorutil)
  if(NOT step_output STREQUAL "${VERSION}\n${VERSION}\n")
    message(FATAL_ERROR "pkg-config gives the versions ${step_output}, the project ${VERSION}")
  endif()
  run_step("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs qortrans qorutil)
  separate_arguments(pc_flags UNIX_COMMAND "${step_output}")
  file(MAKE_DIRECTORY ${run}/pc)
  run_step("building the host with pkg-config's flags" ${CC} -std=c99 -Wall -Wextra -Werror ${HOST_SOURCE}/package_host.c
           ${pc_flags} -o ${run}/pc/package_host.exe)
  file(COPY ${prefix}/bin/QORtrans.dll ${prefix}/bin/QORutil.dll DESTINATION ${run}/pc)
  run_step("running the pkg-config host" ${EMULATOR} ${run}/pc/package_host.exe)
  if(NOT step_output MATCHES "package host: all checks passed")
    message(FATAL_ERROR "the pkg-config host did not pass its checks:\n${step_output}")
  endif()
endif()

# A 64-bit project is refused by the package's version file.
file(MAKE_DIRECTORY ${run}/probe64)
file(WRITE ${run}/probe64/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.20)\nproject(probe64 NONE)\nset(CMAKE_SIZEOF_VOID_P 8)\n"
     "find_package(QOR CONFIG PATHS ${prefix} NO_DEFAULT_PATH)\n"
     "if(QOR_FOUND)\n  message(FATAL_ERROR \"QOR found for a 64-bit project\")\nendif()\n")
run_step("the 64-bit probe" ${CMAKE_COMMAND} -S ${run}/probe64 -B ${run}/probe64/build)

# The package's choice of import library: the MSVC one for a compiler of the MSVC ABI, the MinGW
# one otherwise, or as QOR_IMPORT_ABI says.
function(package_choice name out)
  set(dir ${run}/choice-${name})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.20)\nproject(choice NONE)\nset(CMAKE_SIZEOF_VOID_P 4)\n${ARGN}\n"
       "find_package(QOR 1.0 REQUIRED CONFIG PATHS ${prefix} NO_DEFAULT_PATH)\n"
       "get_target_property(trans QOR::trans IMPORTED_IMPLIB)\nget_target_property(util QOR::util IMPORTED_IMPLIB)\n"
       "file(WRITE \${CMAKE_BINARY_DIR}/choice.txt \"\${trans};\${util}\")\n")
  run_step("the package's choice for ${name}" ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build)
  file(READ ${dir}/build/choice.txt choice)
  set(${out} "${choice}" PARENT_SCOPE)
endfunction()
if(NOT MSVC_LIBS)
  message(STATUS "built without the MSVC import libraries (QOR_MSVC_IMPORT_LIBS=OFF): their checks are left out")
  file(REMOVE_RECURSE ${run})
  return()
endif()
package_choice(gnu gnu_libs "set(CMAKE_C_COMPILER_ID GNU)")
package_choice(msvc msvc_libs "set(CMAKE_C_COMPILER_ID MSVC)")
package_choice(clang-msvc clang_msvc_libs "set(CMAKE_CXX_COMPILER_ID Clang)\nset(CMAKE_CXX_SIMULATE_ID MSVC)")
package_choice(chosen chosen_libs "set(CMAKE_C_COMPILER_ID MSVC)\nset(QOR_IMPORT_ABI GNU)")
foreach(case "gnu_libs;lib/libQORtrans.dll.a;lib/libQORutil.dll.a" "msvc_libs;lib/QORtrans.lib;lib/QORutil.lib"
             "clang_msvc_libs;lib/QORtrans.lib;lib/QORutil.lib" "chosen_libs;lib/libQORtrans.dll.a;lib/libQORutil.dll.a")
  list(GET case 0 variable)
  list(GET case 1 trans)
  list(GET case 2 util)
  if(NOT "${${variable}}" STREQUAL "${prefix}/${trans};${prefix}/${util}")
    message(FATAL_ERROR "${variable}: the package chose ${${variable}}")
  endif()
endforeach()

# An MSVC project's link: an object compiled for the MSVC ABI through the installed headers,
# linked by lld-link against the import libraries the package chose for it and the system's
# kernel32 import library, run under Wine.
if(CLANG AND LLD_LINK AND KERNEL32_LIB AND LLVM_DLLTOOL)
  file(MAKE_DIRECTORY ${run}/msvc)
  execute_process(COMMAND ${CLANG} -print-resource-dir OUTPUT_VARIABLE resource_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(GET msvc_libs 0 trans_lib)
  list(GET msvc_libs 1 util_lib)
  file(COPY ${prefix}/bin/QORtrans.dll ${prefix}/bin/QORutil.dll DESTINATION ${run}/msvc)
  # MinGW's kernel32 import library lacks the safe exception handler data that lld-link asks of
  # every object, so the C host links with /safeseh:no. The C++ host links as an MSVC project does
  # by default, with /safeseh, against a kernel32 import library of llvm-dlltool: the QOR import
  # libraries must hold up to that.
  file(WRITE ${run}/msvc/kernel32.def "LIBRARY kernel32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n    ExitProcess@4\n")
  run_step("the kernel32 import library" ${LLVM_DLLTOOL} -m i386 -d ${run}/msvc/kernel32.def -D kernel32.dll -k
           -l ${run}/msvc/kernel32.lib)
  foreach(language c c++)
    set(host ${run}/msvc/msvc_host_${language})
    if(language STREQUAL "c")
      set(link_options /safeseh:no ${KERNEL32_LIB})
    else()
      set(link_options /safeseh ${run}/msvc/kernel32.lib)
    endif()
    run_step("compiling for the MSVC ABI (${language})" ${CLANG} --target=i686-pc-windows-msvc -x ${language} -ffreestanding
             -nostdinc -isystem ${resource_dir}/include -I${MSVC_SOURCE}/sdk -I${prefix}/include -Wall -Wextra -Werror
             -fno-exceptions -c ${MSVC_SOURCE}/msvc_host.c -o ${host}.obj)
    run_step("linking with lld-link (${language})" ${LLD_LINK} /nologo /subsystem:console /entry:qorProbeMain
             /nodefaultlib ${host}.obj ${trans_lib} ${util_lib} ${link_options} /out:${host}.exe)
    run_step("running the MSVC host (${language})" ${EMULATOR} ${host}.exe)
    message(STATUS "${step_output}")
    if(NOT step_output MATCHES "msvc host: all checks passed")
      message(FATAL_ERROR "the MSVC host (${language}) did not pass its checks:\n${step_output}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "the MSVC link needs clang, lld-link and the kernel32 import library "
                      "and llvm-dlltool (clang: ${CLANG}, lld-link: ${LLD_LINK}, kernel32: ${KERNEL32_LIB}, "
                      "llvm-dlltool: ${LLVM_DLLTOOL})")
endif()

file(REMOVE_RECURSE ${run})
