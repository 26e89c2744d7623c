# Writes the version text of development builds: the release line, "+", and
# the 40-hex revision of the checkout: REVISION when the build names it (a
# package is built from a copy without git), else the checkout's own, else
# zeros.
set(base "0.1.0~dev31")
if(REVISION MATCHES "^[0-9a-f]{40}$")
  set(revision "${REVISION}")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    string(REPEAT "0" 40 revision)
  endif()
endif()
set(content "namespace velmor { extern const char* const kVersion; const char* const kVersion = \"${base}+${revision}\"; }\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE "${OUTPUT}" "${content}")
endif()
