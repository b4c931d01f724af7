# Installing: pcxtool, the filter module in a plug-in folder of its own, libkestra.so, the
# public host headers, and a package config so that other hosts can find_package(pcxfilter).
include(CMakePackageConfigHelpers)

# Set by host/CMakeLists.txt when the tool is built, so that the tool knows where to look.
if(NOT DEFINED PCXFILTER_PLUGIN_DIR)
  set(PCXFILTER_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/pcxfilter")
endif()
set(PCXFILTER_INCLUDE_SUBDIR "${CMAKE_INSTALL_INCLUDEDIR}/pcxfilter")
set(PCXFILTER_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/pcxfilter")

if(TARGET pcxtool)
  install(TARGETS pcxtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS pcxfilter LIBRARY DESTINATION ${PCXFILTER_PLUGIN_DIR})
install(TARGETS kestra LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The headers a host needs to talk to the module; each compiles on its own.
install(FILES gen/array.h DESTINATION ${PCXFILTER_INCLUDE_SUBDIR}/gen)
install(FILES plugin/pixel.h plugin/records.h plugin/format_desc.h plugin/filter_api.h
        DESTINATION ${PCXFILTER_INCLUDE_SUBDIR}/plugin)
install(FILES platform/posix/pixel_frame.h DESTINATION ${PCXFILTER_INCLUDE_SUBDIR}/platform/posix)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pcxfilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/pcxfilterConfig.cmake
  INSTALL_DESTINATION ${PCXFILTER_CMAKE_DIR}
  PATH_VARS PCXFILTER_INCLUDE_SUBDIR PCXFILTER_PLUGIN_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pcxfilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pcxfilterConfig.cmake
              ${CMAKE_BINARY_DIR}/pcxfilterConfigVersion.cmake
        DESTINATION ${PCXFILTER_CMAKE_DIR})
