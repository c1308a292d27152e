# Made at build time for the package (target package_docs): the manual pages
# of the programs, from their --help and --version (help2man), and the
# compressed changelog.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(BROKER_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(BROKER_MAN_PAGES)
foreach(program moduleserver brokerctl)
  if(program STREQUAL "moduleserver")
    set(summary "load a module library and serve it")
  else()
    set(summary "client of the broker and of any module")
  endif()
  set(page ${BROKER_MAN_DIR}/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BROKER_MAN_DIR}
    COMMAND ${HELP2MAN} --no-info --section 1 --name ${summary} --output ${page}
            $<TARGET_FILE:${program}>
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${program}
    COMMENT "Manual page of ${program}"
    VERBATIM)
  list(APPEND BROKER_MAN_PAGES ${page}.gz)
endforeach()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "${GZIP} -9n < ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${BROKER_MAN_PAGES}
                  ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
