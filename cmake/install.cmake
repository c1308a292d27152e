# Install rules of the programs (component "runtime"): the host program, the
# broker module, brokerctl, timeout.conf, the manual pages and the files that
# run the host as a system service. The host keeps its own lookups: the
# default module is ../lib/libBrokerModule.so beside the program and
# timeout.conf is read from the program's directory. So the host and its
# module live in a private tree, lib/moduleserver/{bin,lib}, with a link in
# bin for the shell; the timeout.conf beside the host is a link to the one in
# the configuration directory (written by installsystemfiles.cmake).
install(TARGETS brokerctl RUNTIME DESTINATION bin COMPONENT runtime)
install(TARGETS moduleserver RUNTIME DESTINATION lib/moduleserver/bin COMPONENT runtime)
install(TARGETS BrokerModule LIBRARY DESTINATION lib/moduleserver/lib COMPONENT runtime)
install(FILES packaging/moduleserver.sysusers DESTINATION lib/sysusers.d
        RENAME moduleserver.conf COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/man/moduleserver.1.gz ${CMAKE_BINARY_DIR}/man/brokerctl.1.gz
        DESTINATION share/man/man1 COMPONENT runtime)
install(FILES packaging/debian/copyright DESTINATION share/doc/moduleserver COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/moduleserver
        COMPONENT runtime)

# The unit names the installed program and the configuration directory, which
# depend on the prefix given at install time (cmake --install --prefix, /usr in
# the package): those files are written by a script run at install time.
install(CODE "set(BROKER_PACKAGING_DIR [[${CMAKE_SOURCE_DIR}/packaging]])
              set(BROKER_GENERATED_DIR [[${CMAKE_BINARY_DIR}/packaging]])"
        COMPONENT runtime)
install(SCRIPT cmake/installsystemfiles.cmake COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
