# `cmake --install build/win --prefix P` lays out what a host developer needs:
#   P/bin                QORtrans.dll, QORutil.dll, qorhost.exe (and their .debug files in
#                        release builds)
#   P/include            qortrans.h, qorutil.h
#   P/lib                libQORtrans.dll.a, libQORutil.dll.a (MinGW import libraries) and
#                        QORtrans.def, QORutil.def (decorated import lists for lib.exe)
#   P/lib/cmake/QOR      the package config: find_package(QOR) gives QOR::trans and QOR::util
#   P/share/doc/QOR      the host developer's documentation
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_CMAKEDIR lib/cmake/QOR)

install(TARGETS QORtrans QORutil EXPORT QORTargets
        RUNTIME DESTINATION bin
        ARCHIVE DESTINATION lib)
install(TARGETS qorhost RUNTIME DESTINATION bin)
# Release builds keep the debug information beside the stripped binaries (cmake/strip_debug.cmake).
install(FILES $<TARGET_FILE:QORtrans>.debug $<TARGET_FILE:QORutil>.debug $<TARGET_FILE:qorhost>.debug
        DESTINATION bin OPTIONAL)
install(FILES include/qortrans.h include/qorutil.h DESTINATION include)
foreach(dll QORtrans QORutil)
  get_target_property(import_def ${dll} QOR_IMPORT_DEF)
  install(FILES ${import_def} DESTINATION lib RENAME ${dll}.def)
endforeach()
install(DIRECTORY docs/ DESTINATION share/doc/QOR FILES_MATCHING PATTERN "*.md")

install(EXPORT QORTargets NAMESPACE QOR:: DESTINATION ${QOR_INSTALL_CMAKEDIR} FILE QORTargets.cmake)
configure_package_config_file(cmake/QORConfig.cmake.in ${CMAKE_BINARY_DIR}/QORConfig.cmake
                              INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR})
# The version file also refuses the package to a 64-bit project: the DLLs are 32-bit only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QORConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QORConfig.cmake ${CMAKE_BINARY_DIR}/QORConfigVersion.cmake
        DESTINATION ${QOR_INSTALL_CMAKEDIR})
