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

# A DLL as it ships: version resource, stripped release code, and an import library made from
# its export table (DEF) by dlltool. The import library replaces the one the linker writes
# (which names the undecorated exports by undecorated symbols, so calls through the headers'
# __stdcall prototypes do not link); the import list it is made from (<name>.import.def) is
# what lib.exe takes.
function(qor_ship_dll target def description)
  qor_version_resource(${target} DLL "${description}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${output_name}.import.def)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DIMPORT_DEF=${import_def} -DDLLTOOL=${CMAKE_DLLTOOL}
            -DDLL_NAME=${output_name}.dll -DIMPLIB=$<TARGET_LINKER_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
    BYPRODUCTS ${import_def}
    VERBATIM)
  set_target_properties(${target} PROPERTIES QOR_IMPORT_DEF ${import_def})
  qor_strip(${target})
endfunction()
