# Run by cmake --install (see install.cmake): the systemd unit, the options
# file and the logrotate rule. Configuration goes to /etc for the prefix /usr,
# to PREFIX/etc otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BROKER_SYSCONFDIR /etc)
else()
  set(BROKER_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(BROKER_BINDIR ${CMAKE_INSTALL_PREFIX}/bin)

configure_file(${BROKER_PACKAGING_DIR}/moduleserver.service.in
               ${BROKER_GENERATED_DIR}/moduleserver.service @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${BROKER_GENERATED_DIR}/moduleserver.service)
file(INSTALL DESTINATION ${BROKER_SYSCONFDIR}/default TYPE FILE RENAME moduleserver
     FILES ${BROKER_PACKAGING_DIR}/moduleserver.default)
file(INSTALL DESTINATION ${BROKER_SYSCONFDIR}/logrotate.d TYPE FILE RENAME moduleserver
     FILES ${BROKER_PACKAGING_DIR}/moduleserver.logrotate)
