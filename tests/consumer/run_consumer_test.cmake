# Installs the build into a fresh prefix, configures and builds the consumer
# project against it (with the same compiler flags, so sanitized builds
# link), and runs the consumer. The custom-checks example is taken from its
# page (the C++ block under "## How the checks are written"), built as the
# program custom_checks and run: its report must show its test passing.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

file(READ "${CUSTOM_CHECKS_PAGE}" page)
string(FIND "${page}" "## How the checks are written" section)
if(section EQUAL -1)
  message(FATAL_ERROR "${CUSTOM_CHECKS_PAGE} has no section \"How the checks are written\"")
endif()
string(SUBSTRING "${page}" ${section} -1 page)
string(REGEX MATCH "```cpp\n(.*)" example "${page}")
string(FIND "${CMAKE_MATCH_1}" "\n```" example_end)
if(NOT example OR example_end EQUAL -1)
  message(FATAL_ERROR "${CUSTOM_CHECKS_PAGE}: no C++ example under \"How the checks are written\"")
endif()
string(SUBSTRING "${CMAKE_MATCH_1}" 0 ${example_end} example)
file(WRITE "${WORK_DIR}/custom_checks.cc" "${example}\n")

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}")
  endif()
endfunction()

run(install "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --config "${CONFIG}")
run(configure "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${WORK_DIR}/build"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCUSTOM_CHECKS_SOURCE=${WORK_DIR}/custom_checks.cc")
run(build "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run(consumer "${WORK_DIR}/build/consumer")

execute_process(COMMAND "${WORK_DIR}/build/custom_checks" RESULT_VARIABLE status
  OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT report MATCHES "\n  \\[OK\\] ")
  message(FATAL_ERROR "custom_checks failed (${status}):\n${report}${errors}")
endif()
