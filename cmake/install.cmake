# Install rules of the programs (component "runtime"): the host program, the
# broker module, brokerctl, timeout.conf and the files that run the host as a
# system service. The installed layout keeps the host's own lookups: the
# default module is ../lib/libBrokerModule.so beside the program, and
# timeout.conf is read from the program's directory.
install(TARGETS moduleserver brokerctl RUNTIME DESTINATION bin COMPONENT runtime)
# lib, not a multiarch directory: the host looks in ../lib.
install(TARGETS BrokerModule LIBRARY DESTINATION lib COMPONENT runtime)
install(FILES packaging/timeout.conf DESTINATION bin COMPONENT runtime)
install(FILES packaging/moduleserver.sysusers DESTINATION lib/sysusers.d
        RENAME moduleserver.conf COMPONENT runtime)

# The unit names the installed program and the configuration directory, which
# depend on the prefix given at install time (cmake --install --prefix, /usr in
# the package): those files are written by a script run at install time.
install(CODE "set(BROKER_PACKAGING_DIR [[${CMAKE_SOURCE_DIR}/packaging]])
              set(BROKER_GENERATED_DIR [[${CMAKE_BINARY_DIR}/packaging]])"
        COMPONENT runtime)
install(SCRIPT cmake/installsystemfiles.cmake COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
