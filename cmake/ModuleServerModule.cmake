# moduleserver_add_module(<name> <source>...)
#
# Builds the module library <name> the way the host loads it: a shared
# library that exports GetModule and the SDK version it is built against
# (ModuleServerSdkVersion, which the host checks), nothing else. The framework is linked in
# statically and kept private (--exclude-libs), and the version script hides
# every other symbol of the module's own code, including the framework's
# inline and template code compiled into it. So each module library keeps its
# own framework state (module log, pool limit, time-outs) and cannot bind to
# another library's copy.
#
# Links ModuleServer::Framework: the imported target of the installed SDK, or
# the in-tree alias of the same name.
function(moduleserver_add_module name)
  if(NOT ARGN)
    message(FATAL_ERROR "moduleserver_add_module(${name}): no sources given")
  endif()
  set(exports ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/moduleserver-module.map)
  add_library(${name} SHARED ${ARGN}
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/moduleserver-sdk-version.cpp)
  target_link_libraries(${name} PRIVATE ModuleServer::Framework)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined
                      -Wl,--version-script=${exports})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
endfunction()
