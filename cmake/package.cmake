# The Debian package of the runtime component, built by scripts/package
# (cpack). It installs under /usr, with the configuration in /etc.
if(PROJECT_VERSION)
  set(BROKER_PACKAGE_VERSION_DEFAULT ${PROJECT_VERSION})
else()
  set(BROKER_PACKAGE_VERSION_DEFAULT 0.1.0)
endif()
set(BROKER_PACKAGE_VERSION ${BROKER_PACKAGE_VERSION_DEFAULT} CACHE STRING "Version of the package")
set(BROKER_PACKAGE_CONTACT "BrokerModule Maintainers <maintainers@brokermodule.invalid>"
    CACHE STRING "Maintainer named in the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME moduleserver)
set(CPACK_PACKAGE_VERSION ${BROKER_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BrokerModule module server and broker")
set(CPACK_PACKAGE_DESCRIPTION
    "The moduleserver host program, the broker module it serves by default,\nthe brokerctl client, and a systemd service that runs the broker.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BROKER_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link as found by dpkg-shlibdeps (Thrift, gRPC,
# protobuf, abseil, OpenSSL, the C++ runtime), plus systemd-sysusers, with
# which postinst makes the service user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR, so that the install rules see the prefix /usr and put
# the configuration in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
include(CPack)
