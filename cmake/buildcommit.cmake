# Run at every build (target build_commit): writes the commit the sources are
# at to OUTPUT, and rewrites it only when it changed, so that nothing is
# recompiled otherwise. "unknown" outside a git checkout.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit unknown)
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#define BROKER_COMMIT \"${commit}\"\n")
