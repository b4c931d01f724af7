# Installing: pcxtool with its man page and bash completion, the filter module and
# libkestra.so in a plug-in folder of their own, the public host headers, a package config so
# that other hosts can find_package(pcxfilter), and pcxfilter.pc for pkg-config.
include(CMakePackageConfigHelpers)

# Set by host/CMakeLists.txt when the tool is built, so that the tool knows where to look.
if(NOT DEFINED PCXFILTER_PLUGIN_DIR)
  set(PCXFILTER_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/pcxfilter")
endif()
set(PCXFILTER_INCLUDE_SUBDIR "${CMAKE_INSTALL_INCLUDEDIR}")
set(PCXFILTER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/pcxfilter")

if(TARGET pcxtool)
  install(TARGETS pcxtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/pcxtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/completion/pcxtool.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME pcxtool)
endif()
install(TARGETS pcxfilter LIBRARY DESTINATION ${PCXFILTER_PLUGIN_DIR})
# libkestra.so serves only the module, which finds it beside itself (its RPATH is $ORIGIN).
install(TARGETS kestra LIBRARY DESTINATION ${PCXFILTER_PLUGIN_DIR})

# The headers a host needs to talk to the module, installed as they stand in include/pcxfilter/;
# each compiles on its own and a host includes them as <pcxfilter/...>.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/pcxfilter
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pcxfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/pcxfilterConfig.cmake
  INSTALL_DESTINATION ${PCXFILTER_CMAKE_DIR}
  PATH_VARS PCXFILTER_INCLUDE_SUBDIR PCXFILTER_PLUGIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pcxfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pcxfilterConfig.cmake
              ${CMAKE_BINARY_DIR}/pcxfilterConfigVersion.cmake
        DESTINATION ${PCXFILTER_CMAKE_DIR})

# pkg-config: includedir, plugindir and module, relative to the installed .pc file.
set(PCXFILTER_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH PCXFILTER_PC_TO_PREFIX "/prefix/${PCXFILTER_PC_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" PCXFILTER_PC_TO_PREFIX "${PCXFILTER_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pcxfilter.pc.in ${CMAKE_BINARY_DIR}/pcxfilter.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pcxfilter.pc DESTINATION ${PCXFILTER_PC_DIR})

# libpcx: libpcx.so.0 beside the system's libraries (it finds libkestra.so in the plug-in
# folder), pcx/pcx.h beside the host headers, libpcx.pc, and find_package(libpcx) with the
# target libpcx::pcx.
set(LIBPCX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/libpcx")
install(TARGETS pcx EXPORT libpcxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/pcx/pcx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pcx)
install(EXPORT libpcxTargets NAMESPACE libpcx:: DESTINATION ${LIBPCX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libpcxConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libpcxConfig.cmake INSTALL_DESTINATION ${LIBPCX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libpcxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libpcxConfig.cmake ${CMAKE_BINARY_DIR}/libpcxConfigVersion.cmake
        DESTINATION ${LIBPCX_CMAKE_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/libpcx.pc.in ${CMAKE_BINARY_DIR}/libpcx.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libpcx.pc DESTINATION ${PCXFILTER_PC_DIR})
