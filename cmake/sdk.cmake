# Installation of the module SDK (component "sdk"): the public headers of the
# framework, the generated wire headers, the framework's static libraries and
# the CMake package ModuleServer. The programs are installed elsewhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SDK_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ModuleServer)
set(SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ModuleServer)

# What a module includes is the folder moduleserver/include/moduleserver:
# the module object, the handler bases, the reporting clients, logging and
# errors, and the headers these need. Everything else in the framework is
# private to it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/moduleserver/include/moduleserver
        DESTINATION ${SDK_INCLUDE_DIR} COMPONENT sdk)
install(FILES ${MODULESERVER_GENERATED_HEADERS}
        DESTINATION ${SDK_INCLUDE_DIR}/wire COMPONENT sdk)
install(FILES ${CMAKE_BINARY_DIR}/sdk/include/moduleserver/sdkversion.h
        DESTINATION ${SDK_INCLUDE_DIR}/moduleserver COMPONENT sdk)
# The wire contract itself, for modules that talk to others in a language of
# their own or generate clients from it.
install(FILES ${CMAKE_SOURCE_DIR}/interfaces/moduleserver.thrift
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ModuleServer COMPONENT sdk)

install(TARGETS moduleserverlib moduleserver_interfaces EXPORT ModuleServerTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${SDK_INCLUDE_DIR} ${SDK_INCLUDE_DIR}/wire)
install(EXPORT ModuleServerTargets NAMESPACE ModuleServer:: DESTINATION ${SDK_CMAKE_DIR}
        COMPONENT sdk)

if(PROJECT_VERSION)
  set(SDK_VERSION ${PROJECT_VERSION})
else()
  set(SDK_VERSION 1.0.0)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ModuleServerConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/sdk/ModuleServerConfig.cmake
                              INSTALL_DESTINATION ${SDK_CMAKE_DIR})
# The module object's layout is the contract with the host: a module is
# built against the SDK of the same minor version as the host.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/ModuleServerConfigVersion.cmake
                                 VERSION ${SDK_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/ModuleServerConfig.cmake
              ${CMAKE_BINARY_DIR}/sdk/ModuleServerConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/ModuleServerModule.cmake
              ${CMAKE_CURRENT_LIST_DIR}/moduleserver-module.map
              ${CMAKE_CURRENT_LIST_DIR}/moduleserver-sdk-version.cpp
        DESTINATION ${SDK_CMAKE_DIR} COMPONENT sdk)
