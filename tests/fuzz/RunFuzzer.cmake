# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs one fuzz target on a fresh scratch directory and its committed corpus for SECONDS seconds.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/new ${SCRATCH}/artifacts)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix=${SCRATCH}/artifacts/ ${SCRATCH}/new ${CORPUS}
  RESULT_VARIABLE Result)
if(NOT Result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${Result}); the input is in ${SCRATCH}/artifacts")
endif()
