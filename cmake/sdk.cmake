# Installation of the module SDK (component "sdk"): the public headers of the
# framework, the generated wire headers, the framework's static libraries and
# the CMake package ModuleServer. The programs are installed elsewhere.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SDK_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ModuleServer)
set(SDK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ModuleServer)

# What a module includes: the module object, the handler bases, the reporting
# clients, logging and errors, and the headers these need.
set(SDK_HEADERS
  modulebase.h
  modulecommunicator.h
  moduleinterfacehandlers.h
  moduleoptions.h
  optiondescription.h
  diagnostics/caughtexception.h
  diagnostics/exception.h
  diagnostics/exceptionclass.h
  diagnostics/interfacelogger.h
  diagnostics/logescape.h
  diagnostics/logbuffer.h
  diagnostics/logger.h
  diagnostics/logstamp.h
  diagnostics/logthrottle.h
  diagnostics/logwriter.h
  diagnostics/modulelog.h
  diagnostics/requestid.h
  diagnostics/stacktext.h
  handlers/brokeradmininterfacehandlerbase.h
  handlers/brokermoduleinterfacehandlerbase.h
  handlers/errorinterfacehandlerbase.h
  handlers/interfacehandler.h
  handlers/interfacehandlerinfo.h
  handlers/progressinterfacehandlerbase.h
  handlers/reportfailure.h
  handlers/runtimeerrorinterfacehandlerbase.h
  handlers/watchdogresultinterfacehandlerbase.h
  outbound/brokercache.h
  outbound/brokerlist.h
  outbound/brokerthriftcall.h
  outbound/communicationerror.h
  outbound/connectionpool.h
  outbound/errorinterfaceclientbase.h
  outbound/interfaceclient.h
  outbound/moduleconnection.h
  outbound/progressinterfaceclientbase.h
  outbound/runtimeerrorinterfaceclientbase.h
  outbound/thriftcall.h
  outbound/watchdogresultinterfaceclientbase.h
  shared/callstatistics.h
  sync/clock.h
  sync/mutex.h
  sync/spinningmutex.h
  sync/threadannotations.h
  transport/peeridentity.h
  transport/wirestack.h
  wire/records.h)
foreach(header ${SDK_HEADERS})
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/moduleserver/moduleserverlib/${header}
          DESTINATION ${SDK_INCLUDE_DIR}/moduleserverlib/${subdir} COMPONENT sdk)
endforeach()
install(FILES ${MODULESERVER_GENERATED_HEADERS}
        DESTINATION ${SDK_INCLUDE_DIR}/wire COMPONENT sdk)
install(FILES ${CMAKE_BINARY_DIR}/sdk/include/moduleserverlib/sdkversion.h
        DESTINATION ${SDK_INCLUDE_DIR}/moduleserverlib COMPONENT sdk)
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
