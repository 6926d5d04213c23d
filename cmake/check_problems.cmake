# SPDX-License-Identifier: BSD-2-Clause-Patent
# The problem list of the checks that run as CMake scripts: Fail() notes a problem, Finish() prints
# every problem noted and fails the check if there is one. The including script sets CheckName.

# Problems are one text, not a list: compiler diagnostics contain semicolons.
set(Problems "")
set(ProblemCount 0)
function(Fail Text)
  set(Problems "${Problems}FAIL: ${Text}\n" PARENT_SCOPE)
  math(EXPR ProblemCount "${ProblemCount} + 1")
  set(ProblemCount ${ProblemCount} PARENT_SCOPE)
endfunction()

# message(NOTICE) prints the lines as they are; FATAL_ERROR would rewrap them.
function(Finish)
  if(ProblemCount GREATER 0)
    message(NOTICE "${Problems}")
    message(FATAL_ERROR "${CheckName} failed: ${ProblemCount} problems")
  endif()
endfunction()
