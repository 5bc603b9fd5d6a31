# `cmake --install build/win --prefix P` lays out what a host developer needs:
#   P/bin                  QORtrans.dll, QORutil.dll, qorhost.exe (and their .debug files in
#                          release builds)
#   P/include              qortrans.h, qorutil.h
#   P/lib                  QORtrans.lib, QORutil.lib (MSVC import libraries), libQORtrans.dll.a,
#                          libQORutil.dll.a (MinGW import libraries), QORtrans.def, QORutil.def
#                          (the decorated import lists they are made from)
#   P/lib/cmake/QOR        the package config: find_package(QOR) gives QOR::trans and QOR::util
#   P/lib/pkgconfig        qortrans.pc, qorutil.pc
#   P/share/QOR            the MinGW i686 toolchain file; examples/: a C and a C++ host
#   P/share/doc/QOR        README.md, LICENSE, CHANGELOG.md and the host developer's documentation,
#                          its links pointing into the install
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_CMAKEDIR lib/cmake/QOR)

install(TARGETS QORtrans QORutil
        RUNTIME DESTINATION bin
        ARCHIVE DESTINATION lib)
install(TARGETS qorhost RUNTIME DESTINATION bin)
# Release builds keep the debug information beside the stripped binaries (cmake/strip_debug.cmake).
install(FILES $<TARGET_FILE:QORtrans>.debug $<TARGET_FILE:QORutil>.debug $<TARGET_FILE:qorhost>.debug
        DESTINATION bin OPTIONAL)
install(FILES include/qortrans.h include/qorutil.h DESTINATION include)
foreach(dll QORtrans QORutil)
  get_target_property(import_def ${dll} QOR_IMPORT_DEF)
  get_target_property(msvc_implib ${dll} QOR_MSVC_IMPLIB)
  install(FILES ${import_def} DESTINATION lib RENAME ${dll}.def)
  if(msvc_implib)
    install(FILES ${msvc_implib} DESTINATION lib)
  endif()
endforeach()

# pkg-config files for MinGW hosts without CMake.
foreach(dll QORtrans QORutil)
  set(QOR_PC_DLL ${dll})
  string(TOUPPER "${dll}_IMPORT" QOR_PC_DEFINE)
  if(dll STREQUAL "QORtrans")
    set(QOR_PC_DESCRIPTION "QOR transfer library: files and instructions over TCP and serial ports")
  else()
    set(QOR_PC_DESCRIPTION "QOR utility library: MD5, HMAC-MD5, Base64, search, cipher, compression, service host")
  endif()
  string(TOLOWER ${dll} pc_name)
  configure_file(cmake/qor.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${pc_name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc_name}.pc DESTINATION lib/pkgconfig)
endforeach()

# The package config: the targets file is written here rather than exported, so that it names the
# import library for the host's compiler and holds for every configuration of the host.
configure_file(cmake/QORTargets.cmake.in ${CMAKE_BINARY_DIR}/QORTargets.cmake COPYONLY)
configure_package_config_file(cmake/QORConfig.cmake.in ${CMAKE_BINARY_DIR}/QORConfig.cmake
                              INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
# The version file also refuses the package to a 64-bit project: the DLLs are 32-bit only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QORConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QORConfig.cmake ${CMAKE_BINARY_DIR}/QORConfigVersion.cmake
              ${CMAKE_BINARY_DIR}/QORTargets.cmake
        DESTINATION ${QOR_INSTALL_CMAKEDIR})

# The toolchain file and the example hosts, which build from the install with only these two:
#   cmake -S P/share/QOR/examples/c_host -B b -DCMAKE_TOOLCHAIN_FILE=P/share/QOR/mingw-i686.cmake
#         -DCMAKE_PREFIX_PATH=P
install(FILES cmake/mingw-i686.cmake DESTINATION share/QOR)
install(DIRECTORY examples/c_host examples/cpp_host DESTINATION share/QOR/examples)

# Documents: their links are written for the repository; the installed copies point into the
# install (cmake/install_docs.cmake).
include(install_docs)
qor_install_doc(README.md share/doc/QOR)
qor_install_doc(LICENSE share/doc/QOR)
qor_install_doc(CHANGELOG.md share/doc/QOR)
qor_install_doc(examples/README.md share/QOR/examples)
file(GLOB qor_docs RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(doc IN LISTS qor_docs)
  qor_install_doc(${doc} share/doc/QOR)
endforeach()
