# Run by cmake --install (see install.cmake): the systemd unit, the options
# file, the logrotate rule, timeout.conf and the links to the host program and
# to its timeout.conf. Configuration goes to /etc for the prefix /usr, to
# PREFIX/etc otherwise.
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
file(INSTALL DESTINATION ${BROKER_SYSCONFDIR}/moduleserver TYPE FILE
     FILES ${BROKER_PACKAGING_DIR}/timeout.conf)

# file(INSTALL) copies a link as a link (and honours DESTDIR), so the links are
# made in the build tree first.
set(links ${BROKER_GENERATED_DIR}/links)
file(REMOVE_RECURSE ${links})
file(MAKE_DIRECTORY ${links}/bin ${links}/host)
file(CREATE_LINK ../lib/moduleserver/bin/moduleserver ${links}/bin/moduleserver SYMBOLIC)
file(CREATE_LINK ${BROKER_SYSCONFDIR}/moduleserver/timeout.conf ${links}/host/timeout.conf SYMBOLIC)
file(INSTALL DESTINATION ${BROKER_BINDIR} FILES ${links}/bin/moduleserver)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/moduleserver/bin
     FILES ${links}/host/timeout.conf)
