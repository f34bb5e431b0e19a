# Writes OUT from cmake/build_info.cpp.in with VERSION and the commit of
# SOURCE_DIR. Runs at every build; configure_file leaves OUT untouched when
# nothing changed, so only a new commit recompiles it. A build outside git
# (a source tarball) takes COMMIT when given, else "unknown".
set(TARVELIN_VERSION "${VERSION}")
set(TARVELIN_COMMIT "${COMMIT}")
if(TARVELIN_COMMIT STREQUAL "")
  execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE TARVELIN_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE failed)
  if(failed OR TARVELIN_COMMIT STREQUAL "")
    set(TARVELIN_COMMIT "unknown")
  endif()
endif()
configure_file("${SOURCE_DIR}/cmake/build_info.cpp.in" "${OUT}" @ONLY)
