# SPDX-License-Identifier: BSD-2-Clause-Patent
# Proves that no status of the driver can be dropped unseen: every function declared under src/ that
# returns EFI_STATUS is [[nodiscard]], so that a caller that ignores one fails to compile (a caller
# that means to, says so with a (VOID) cast). clang-query reads every source under src/ (plus
# EXTRA_SOURCE, if given) as the firmware target compiles it, and the check fails naming each function
# without the attribute. The call operators of lambdas are not held to it: C++20 has no place for the
# attribute there. Calls through the function pointers of the protocol tables are the ABI's, not ours.
#
#   cmake -DCLANG_QUERY=<clang-query> -DROOT_DIR=<repository> [-DEXTRA_SOURCE=<file>] -P nodiscard_check.cmake
cmake_minimum_required(VERSION 3.25)

set(CheckName "nodiscard check")
include(${CMAKE_CURRENT_LIST_DIR}/check_problems.cmake)

if(NOT CLANG_QUERY OR NOT EXISTS "${CLANG_QUERY}")
  Fail("clang-query was not found; it is a prerequisite (Debian package clang-tools)")
endif()
Finish()

include(${CMAKE_CURRENT_LIST_DIR}/core_sources.cmake)
set(Sources ${CoreSources})

# A function of ours (in a file under src/ or the sample) returning EFI_STATUS, written by hand, that
# neither it nor an earlier declaration of it marks [[nodiscard]].
set(Ours "(^|/)src/")
if(EXTRA_SOURCE)
  get_filename_component(ExtraName "${EXTRA_SOURCE}" NAME)
  string(REPLACE "." "\\." ExtraName "${ExtraName}")
  string(APPEND Ours "|/${ExtraName}$")
endif()
set(Matcher "functionDecl(returns(asString(\"EFI_STATUS\")), unless(hasAttr(\"attr::WarnUnusedResult\")), "
            "unless(isImplicit()), unless(isInstantiated()), "
            "unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda())))), isExpansionInFileMatching(\"${Ours}\"))")
string(JOIN "" Matcher ${Matcher})
execute_process(COMMAND "${CLANG_QUERY}" -c "set output diag" -c "match ${Matcher}" ${Sources} -- ${CoreTargetFlags}
                RESULT_VARIABLE Result OUTPUT_VARIABLE Output ERROR_VARIABLE Errors)
# A source clang could not read would hide its functions.
string(REGEX MATCHALL "[^\n]*error: [^\n]*" ParseErrors "${Output}${Errors}")
if(NOT Result STREQUAL "0" OR ParseErrors)
  string(STRIP "${Errors}" Errors)
  Fail("clang-query could not read the sources (exit ${Result}):\n${Errors}")
  Finish()
endif()

# Each match is the location of the declaration, then its first line.
string(REGEX MATCHALL "[^\n]+: note: \"root\" binds here\n[^\n]*" Matches "${Output}")
set(Reported "")
foreach(Match IN LISTS Matches)
  if(NOT Match MATCHES "^([^\n]+):([0-9]+):[0-9]+: note: \"root\" binds here\n([^\n]*)$")
    continue()
  endif()
  set(File "${CMAKE_MATCH_1}")
  set(Line "${CMAKE_MATCH_2}")
  set(Text "${CMAKE_MATCH_3}")
  file(RELATIVE_PATH File "${ROOT_DIR}" "${File}")
  set(Name "?")
  if(Text MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
    set(Name "${CMAKE_MATCH_1}")
  endif()
  set(Entry "${File}:${Line}: ${Name} returns EFI_STATUS and is not [[nodiscard]]")
  list(FIND Reported "${Entry}" Seen)
  if(Seen EQUAL -1)
    list(APPEND Reported "${Entry}")
    Fail("${Entry}")
  endif()
endforeach()
Finish()

list(LENGTH Sources SourceCount)
message(STATUS "nodiscard check passed: every function returning EFI_STATUS in the ${SourceCount} core sources "
               "and their headers is [[nodiscard]]")
