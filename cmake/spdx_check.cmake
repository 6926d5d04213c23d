# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every source file of the repository carries an SPDX licence identifier near its top, so that
# whoever takes a file out of the tree knows its licence (LICENSE: BSD-2-Clause-Patent). The files
# are those git knows (tracked, or new and not ignored), or, without git, every file under the
# repository outside build folders; a source file is one of the kinds below.
#
#   cmake -DROOT_DIR=<repository> [-DMODE=check|add] -P spdx_check.cmake
#
# check (the default) fails, naming each file that has none; add gives each such file the
# project's identifier, in the comment of its kind, below a #! line.
cmake_minimum_required(VERSION 3.25)

set(CheckName "SPDX check")
include(${CMAKE_CURRENT_LIST_DIR}/check_problems.cmake)

set(Identifier "SPDX-License-Identifier: BSD-2-Clause-Patent")
set(HeadLines 5)  # how far down the identifier may stand

# The comment an identifier takes in a file of each kind; a file of no kind here is no source file.
function(CommentOf File Result)
  get_filename_component(Name "${File}" NAME)
  get_filename_component(Extension "${File}" LAST_EXT)
  set(Comment "")
  if(Extension MATCHES "^\\.(c|cc|cpp|h|hpp)$")
    set(Comment "// ${Identifier}")
  elseif(Extension MATCHES "^\\.(cmake|sh|py|inf|dec|dsc|fdf|inc|nsh|bash-completion)$" OR Name STREQUAL "CMakeLists.txt"
         OR Name STREQUAL "run")
    set(Comment "# ${Identifier}")
  elseif(Extension MATCHES "^\\.[1-9]$")
    set(Comment ".\\\" ${Identifier}")
  elseif(Extension MATCHES "^\\.(ld|lds)$")
    set(Comment "/* ${Identifier} */")
  endif()
  set(${Result} "${Comment}" PARENT_SCOPE)
endfunction()

find_program(Git git)
set(Files "")
if(Git AND EXISTS "${ROOT_DIR}/.git")
  execute_process(COMMAND ${Git} -C ${ROOT_DIR} ls-files --cached --others --exclude-standard
                  OUTPUT_VARIABLE Listed RESULT_VARIABLE Failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT Failed)
    string(REPLACE "\n" ";" Files "${Listed}")
  endif()
endif()
if(NOT Files)
  file(GLOB_RECURSE Files RELATIVE "${ROOT_DIR}" "${ROOT_DIR}/*")
  list(FILTER Files EXCLUDE REGEX "^(build[^/]*|\\.git)/")
endif()

set(Checked 0)
foreach(File IN LISTS Files)
  CommentOf("${File}" Comment)
  if(NOT Comment OR NOT EXISTS "${ROOT_DIR}/${File}" OR IS_DIRECTORY "${ROOT_DIR}/${File}")
    continue()
  endif()
  math(EXPR Checked "${Checked} + 1")
  file(STRINGS "${ROOT_DIR}/${File}" Head LIMIT_COUNT ${HeadLines})
  if(Head MATCHES "SPDX-License-Identifier: [A-Za-z0-9]")
    continue()
  endif()
  if(NOT MODE STREQUAL "add")
    Fail("${File} carries no SPDX licence identifier in its first ${HeadLines} lines (\"${Comment}\"; "
         "cmake -DROOT_DIR=. -DMODE=add -P cmake/spdx_check.cmake adds it)")
    continue()
  endif()
  file(READ "${ROOT_DIR}/${File}" Text)
  if(Text MATCHES "^#![^\n]*\n")
    string(LENGTH "${CMAKE_MATCH_0}" Shebang)
    string(SUBSTRING "${Text}" 0 ${Shebang} First)
    string(SUBSTRING "${Text}" ${Shebang} -1 Rest)
    file(WRITE "${ROOT_DIR}/${File}" "${First}${Comment}\n${Rest}")
  else()
    file(WRITE "${ROOT_DIR}/${File}" "${Comment}\n${Text}")
  endif()
  message(STATUS "added the SPDX identifier to ${File}")
endforeach()
Finish()
message(STATUS "SPDX check passed: each of ${Checked} source files carries a licence identifier")
