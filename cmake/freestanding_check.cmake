# SPDX-License-Identifier: BSD-2-Clause-Patent
# Proves the driver core is freestanding for the firmware target. Every source under src/ (plus
# EXTRA_SOURCE, if given) is compiled with clang into PE/COFF objects for x86-64 UEFI, and the check
# fails when the objects need anything the firmware does not give them: a symbol that is not defined
# by another core object, not an extern "C" Platform* operation and not one of the memory primitives
# the compiler may call; a static-initializer section; or linker directives.
#
#   cmake -DCLANGXX=<clang++> -DLLVM_NM=<llvm-nm> -DLLVM_READOBJ=<llvm-readobj> [-DLLVM_UNDNAME=<llvm-undname>]
#         -DROOT_DIR=<repository> -DOBJECT_DIR=<scratch directory> [-DEXTRA_SOURCE=<file>]
#         -P freestanding_check.cmake
cmake_minimum_required(VERSION 3.25)

set(CheckName "freestanding check")
include(${CMAKE_CURRENT_LIST_DIR}/check_problems.cmake)

foreach(Tool CLANGXX:clang++ LLVM_NM:llvm-nm LLVM_READOBJ:llvm-readobj)
  string(REPLACE ":" ";" Tool "${Tool}")
  list(GET Tool 0 Variable)
  list(GET Tool 1 Program)
  if(NOT ${Variable} OR NOT EXISTS "${${Variable}}")
    Fail("${Program} was not found; clang, lld and llvm are prerequisites (Debian packages clang lld llvm)")
  endif()
endforeach()
Finish()

include(${CMAKE_CURRENT_LIST_DIR}/core_sources.cmake)
set(Sources ${CoreSources})
set(Flags ${CoreTargetFlags} -Wall -Wextra -Os -c)
# Warnings are errors only where the build asks for it (the presets and CI), as in the host build.
if(WERROR)
  list(APPEND Flags -Werror)
endif()

# Object names are numbered so that equal base names in different directories cannot collide, and
# relative so that the tools' output needs no path parsing.
file(REMOVE_RECURSE "${OBJECT_DIR}")
file(MAKE_DIRECTORY "${OBJECT_DIR}")
set(Objects "")
set(Names "")
foreach(Source IN LISTS Sources)
  list(LENGTH Objects Index)
  get_filename_component(Stem "${Source}" NAME_WE)
  list(APPEND Objects "${Index}_${Stem}.obj")
  file(RELATIVE_PATH Name "${ROOT_DIR}" "${Source}")
  list(APPEND Names "${Name}")
endforeach()

# execute_process runs its COMMANDs at the same time (as a pipeline: clang reads no input and writes
# no output), so a batch of sources compiles in parallel. A failed file is compiled again on its own
# to get its diagnostics unmixed.
list(LENGTH Sources SourceCount)
math(EXPR LastIndex "${SourceCount} - 1")
foreach(First RANGE 0 ${LastIndex} 8)
  math(EXPR Last "${First} + 7")
  if(Last GREATER LastIndex)
    set(Last ${LastIndex})
  endif()
  set(Commands "")
  foreach(Index RANGE ${First} ${Last})
    list(GET Sources ${Index} Source)
    list(GET Objects ${Index} Object)
    list(APPEND Commands COMMAND "${CLANGXX}" ${Flags} "${Source}" -o "${Object}")
  endforeach()
  execute_process(${Commands} WORKING_DIRECTORY "${OBJECT_DIR}" RESULTS_VARIABLE Results OUTPUT_QUIET ERROR_QUIET)
  foreach(Index RANGE ${First} ${Last})
    math(EXPR Position "${Index} - ${First}")
    list(GET Results ${Position} Result)
    if(NOT Result STREQUAL "0")
      list(GET Sources ${Index} Source)
      list(GET Names ${Index} Name)
      execute_process(COMMAND "${CLANGXX}" ${Flags} "${Source}" -o /dev/null WORKING_DIRECTORY "${OBJECT_DIR}"
                      ERROR_VARIABLE Diagnostics OUTPUT_QUIET)
      string(STRIP "${Diagnostics}" Diagnostics)
      Fail("${Name} does not compile for the firmware target:\n${Diagnostics}")
    endif()
  endforeach()
endforeach()
# Symbols of a partial set would only add false reports.
Finish()

execute_process(COMMAND "${LLVM_NM}" -P -A ${Objects} WORKING_DIRECTORY "${OBJECT_DIR}"
                RESULT_VARIABLE Result OUTPUT_VARIABLE Symbols ERROR_VARIABLE Error)
if(NOT Result STREQUAL "0")
  Fail("llvm-nm failed: ${Error}")
  Finish()
endif()

# Only global definitions (upper-case types) resolve a reference from another object.
set(Defined "")
set(UndefinedObjects "")
set(UndefinedSymbols "")
string(REGEX MATCHALL "[^\n]+" Lines "${Symbols}")
foreach(Line IN LISTS Lines)
  if(NOT Line MATCHES "^([^:]+): ([^ ]+) ([^ ]+)")
    continue()
  endif()
  set(Object "${CMAKE_MATCH_1}")
  set(Symbol "${CMAKE_MATCH_2}")
  set(Type "${CMAKE_MATCH_3}")
  if(Type STREQUAL "U")
    list(APPEND UndefinedObjects "${Object}")
    list(APPEND UndefinedSymbols "${Symbol}")
  elseif(Type MATCHES "^[A-Z]$")
    list(APPEND Defined "${Symbol}")
  endif()
endforeach()

# The platform provides exactly these outside the core: its extern "C" operations (an unmangled
# Platform name; a C++ declaration would be mangled) and the primitives compilers emit calls to.
set(Primitives memcpy memmove memset memcmp)
set(External "")
foreach(Undefined IN ZIP_LISTS UndefinedObjects UndefinedSymbols)
  set(Symbol "${Undefined_1}")
  list(FIND Defined "${Symbol}" Found)
  if(Found GREATER -1)
    continue()
  endif()
  list(FIND Primitives "${Symbol}" Primitive)
  if(Symbol MATCHES "^Platform[A-Za-z0-9_]*$" OR Primitive GREATER -1)
    list(APPEND External "${Symbol}")
    continue()
  endif()
  list(FIND Objects "${Undefined_0}" Position)
  list(GET Names ${Position} Name)
  set(Readable "")
  if(Symbol MATCHES "^\\?" AND LLVM_UNDNAME)
    execute_process(COMMAND "${LLVM_UNDNAME}" --no-calling-convention "${Symbol}"
                    OUTPUT_VARIABLE Demangled ERROR_QUIET)
    string(REGEX MATCHALL "[^\n]+" Demangled "${Demangled}")
    list(GET Demangled -1 Demangled)
    set(Readable " (${Demangled})")
  endif()
  set(Hint "")
  if(Symbol MATCHES "^\\?Platform")
    set(Hint "; platform operations must be declared extern \"C\"")
  endif()
  Fail("${Name}: undefined symbol '${Symbol}'${Readable} is not in the core, not a platform operation and not a memory primitive${Hint}")
endforeach()

execute_process(COMMAND "${LLVM_READOBJ}" --sections ${Objects} WORKING_DIRECTORY "${OBJECT_DIR}"
                RESULT_VARIABLE Result OUTPUT_VARIABLE Sections ERROR_VARIABLE Error)
if(NOT Result STREQUAL "0")
  Fail("llvm-readobj failed: ${Error}")
  Finish()
endif()
# Only the lines needed: a list of all lines would join those between the output's brackets.
string(REGEX MATCHALL "(File|Name|RawDataSize): [^\n]*" Lines "${Sections}")
foreach(Line IN LISTS Lines)
  if(Line MATCHES "^File: (.+)$")
    list(FIND Objects "${CMAKE_MATCH_1}" Position)
    list(GET Names ${Position} Name)
  elseif(Line MATCHES "^Name: ([^ ]+)")
    set(Section "${CMAKE_MATCH_1}")
  elseif(Line MATCHES "^RawDataSize: ([0-9]+)")
    set(Size ${CMAKE_MATCH_1})
    # Nothing in the firmware runs constructors or terminators before or after the driver entry.
    if(Section MATCHES "^\\.(CRT\\$|ctors|dtors|init_array|fini_array)")
      Fail("${Name}: static-initializer section ${Section}; globals must be constant-initialised")
    elseif(Section STREQUAL ".drectve" AND Size GREATER 0)
      Fail("${Name}: linker directives in .drectve (#pragma comment, dllexport) would add to the driver's link")
    endif()
  endif()
endforeach()
Finish()

list(LENGTH Objects ObjectCount)
if(External)
  list(REMOVE_DUPLICATES External)
  list(SORT External)
  list(JOIN External " " External)
else()
  set(External "nothing")
endif()
message(STATUS "freestanding check passed: ${ObjectCount} objects for x86_64-unknown-windows; "
               "from outside the core they use ${External}")
