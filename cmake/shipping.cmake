# What a shipped binary of the Windows build carries besides its code: a version resource, an
# import library that links (DLLs), and, in release builds, stripped code with its debug
# information in a file beside it.

# A VERSIONINFO resource with the project version. TYPE is DLL or APP.
function(qor_version_resource target type description)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(QOR_RC_NAME ${output_name})
  if(type STREQUAL "DLL")
    set(QOR_RC_FILE ${output_name}.dll)
    set(QOR_RC_TYPE VFT_DLL)
  else()
    set(QOR_RC_FILE ${output_name}.exe)
    set(QOR_RC_TYPE VFT_APP)
  endif()
  set(QOR_RC_DESCRIPTION "${description}")
  set(QOR_RC_FLAGS 0)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Release builds strip the binary after linking and keep X.debug beside it.
function(qor_strip target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DCONFIG=$<CONFIG>
            -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP}
            -P ${PROJECT_SOURCE_DIR}/cmake/strip_debug.cmake
    VERBATIM)
endfunction()

# The MSVC import library (<name>.lib, the COFF short import format that link.exe and lld-link
# read) is made from the same import list by llvm-dlltool, which runs on any build machine.
# -DQOR_MSVC_IMPORT_LIBS=OFF builds and installs none (for a machine without LLVM).
option(QOR_MSVC_IMPORT_LIBS "Make and install the MSVC import libraries (needs llvm-dlltool)" ON)
if(QOR_MSVC_IMPORT_LIBS)
  find_program(QOR_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18 llvm-dlltool-17 llvm-dlltool-16
                                      llvm-dlltool-15 llvm-dlltool-14
               DOC "llvm-dlltool, which makes the MSVC import libraries")
  if(NOT QOR_LLVM_DLLTOOL)
    message(FATAL_ERROR "llvm-dlltool not found: it makes the MSVC import libraries (Debian: apt install llvm; "
                        "or -DQOR_LLVM_DLLTOOL=/path/to/llvm-dlltool, or -DQOR_MSVC_IMPORT_LIBS=OFF for none)")
  endif()
endif()

# A DLL as it ships: version resource, stripped release code, and an import library made from
# its export table (DEF) by dlltool. The import library replaces the one the linker writes
# (which names the undecorated exports by undecorated symbols, so calls through the headers'
# __stdcall prototypes do not link); the MSVC import library <name>.lib is made from the same
# import list (<name>.import.def), which lib.exe takes as well.
function(qor_ship_dll target def description)
  qor_version_resource(${target} DLL "${description}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${output_name}.import.def)
  set(msvc_implib "")
  set(msvc_args "")
  if(QOR_MSVC_IMPORT_LIBS)
    set(msvc_implib ${CMAKE_CURRENT_BINARY_DIR}/${output_name}.lib)
    set(msvc_args -DLLVM_DLLTOOL=${QOR_LLVM_DLLTOOL} -DMSVC_IMPLIB=${msvc_implib})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DIMPORT_DEF=${import_def} -DDLLTOOL=${CMAKE_DLLTOOL}
            -DDLL_NAME=${output_name}.dll -DIMPLIB=$<TARGET_LINKER_FILE:${target}> ${msvc_args}
            -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
    BYPRODUCTS ${import_def} ${msvc_implib}
    VERBATIM)
  set_target_properties(${target} PROPERTIES QOR_IMPORT_DEF ${import_def})
  set_property(TARGET ${target} PROPERTY QOR_MSVC_IMPLIB "${msvc_implib}") # empty without them
  qor_strip(${target})
endfunction()
