# SPDX-License-Identifier: BSD-2-Clause-Patent
# Inspects the firmware image with llvm-readobj and fails on anything the PI SMM core would not
# load, or that the image must not carry. Run by CTest:
#   cmake -DIMAGE=<.efi> -DMAP=<linker map> -DREADOBJ=<llvm-readobj> [-DMAX_SIZE=65536] -P InspectUefiImage.cmake
# Every finding is printed; the script fails after the last one.

foreach(Required IMAGE MAP READOBJ)
  if(NOT DEFINED ${Required})
    message(FATAL_ERROR "InspectUefiImage: ${Required} is not set")
  endif()
endforeach()
if(NOT DEFINED MAX_SIZE)
  set(MAX_SIZE 65536)
endif()
set(Failures 0)

macro(Finding Text)
  message("FAIL: ${Text}")
  math(EXPR Failures "${Failures} + 1")
endmacro()

# The value of "Field: value" in the readobj output, or NOTFOUND.
function(HeaderField Output Field Result)
  if("${Output}" MATCHES "\n *${Field}: ([^\n]*)")
    set(${Result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${Result} NOTFOUND PARENT_SCOPE)
  endif()
endfunction()

macro(ExpectField Field Expected Why)
  HeaderField("${Headers}" "${Field}" Value)
  if(NOT "${Value}" STREQUAL "${Expected}")
    Finding("${Field} is '${Value}', expected '${Expected}' (${Why})")
  endif()
endmacro()

if(NOT EXISTS "${IMAGE}")
  message(FATAL_ERROR "FAIL: ${IMAGE} does not exist")
endif()
execute_process(COMMAND "${READOBJ}" --file-headers --sections "${IMAGE}"
                OUTPUT_VARIABLE Headers RESULT_VARIABLE ReadStatus ERROR_VARIABLE ReadErrors)
if(NOT ReadStatus EQUAL 0)
  message(FATAL_ERROR "FAIL: llvm-readobj cannot read ${IMAGE}: ${ReadErrors}")
endif()

# Format, machine and subsystem.
ExpectField(Format "COFF-x86-64" "a PE image for x86-64")
ExpectField(Machine "IMAGE_FILE_MACHINE_AMD64 (0x8664)" "x86-64")
ExpectField(Magic "0x20B" "PE32+")
ExpectField(Subsystem "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)" "the subsystem of PI SMM driver images")
if(NOT Headers MATCHES "IMAGE_FILE_EXECUTABLE_IMAGE")
  Finding("the image is not marked executable")
endif()
# Page-aligned sections, so the SMM core can map code read-only and data non-executable.
ExpectField(SectionAlignment "4096" "page-aligned sections")

# No import table, no TLS, no symbols, no debug directory.
foreach(Directory ImportTable IAT DelayImportDescriptor TLSTable Debug ExceptionTable)
  ExpectField("${Directory}RVA" "0x0" "no ${Directory} in a freestanding SMM image")
endforeach()
ExpectField(PointerToSymbolTable "0x0" "no symbol table")
ExpectField(SymbolCount "0" "no symbol table")
execute_process(COMMAND "${READOBJ}" --coff-imports "${IMAGE}" OUTPUT_VARIABLE Imports)
if(Imports MATCHES "Import {")
  Finding("the image imports from another image")
endif()

# Base relocations: present, and only the kinds an x64 loader applies.
HeaderField("${Headers}" BaseRelocationTableRVA RelocRva)
HeaderField("${Headers}" BaseRelocationTableSize RelocSize)
if("${RelocRva}" STREQUAL "0x0" OR "${RelocSize}" STREQUAL "0x0" OR NOT RelocRva)
  Finding("no base relocations: the image could only run at its preferred base")
endif()
execute_process(COMMAND "${READOBJ}" --coff-basereloc "${IMAGE}" OUTPUT_VARIABLE Relocations)
string(REGEX MATCHALL "Type: [A-Z0-9_]+" RelocationTypes "${Relocations}")
list(REMOVE_DUPLICATES RelocationTypes)
list(REMOVE_ITEM RelocationTypes "Type: DIR64" "Type: ABSOLUTE")
if(RelocationTypes)
  Finding("unexpected base relocation kinds: ${RelocationTypes}")
endif()
if(NOT Relocations MATCHES "Type: DIR64")
  Finding("no 64-bit base relocation at all")
endif()

# Sections: no static initializers, no TLS, no debug information, nothing writable and executable.
string(REGEX MATCHALL "Section {[^}]*}" SectionBlocks "${Headers}")
if(NOT SectionBlocks)
  Finding("no sections found")
endif()
foreach(Block IN LISTS SectionBlocks)
  string(REGEX MATCH "Name: ([^ \n]*)" Ignored "${Block}")
  set(Name "${CMAKE_MATCH_1}")
  if(Name MATCHES "^\\.(CRT|ctors|dtors|init_array|fini_array)")
    Finding("static-initializer section ${Name}: globals must be constant-initialised")
  endif()
  if(Name MATCHES "^\\.tls")
    Finding("thread-local storage section ${Name}")
  endif()
  if(Name MATCHES "^\\.debug|^/")
    Finding("debug section ${Name} in the shipped image")
  endif()
  if(Block MATCHES "IMAGE_SCN_MEM_EXECUTE" AND Block MATCHES "IMAGE_SCN_MEM_WRITE")
    Finding("section ${Name} is both writable and executable")
  endif()
endforeach()

# The entry point is the driver entry, as the linker placed it.
file(READ "${MAP}" Map)
HeaderField("${Headers}" AddressOfEntryPoint EntryRva)
HeaderField("${Headers}" ImageBase ImageBase)
if(Map MATCHES "\n +[0-9a-fA-F]+:[0-9a-fA-F]+ +CoprocVariableSmmEntry +([0-9a-fA-F]+)")
  set(EntryVa "0x${CMAKE_MATCH_1}")
  math(EXPR Expected "${EntryVa} - ${ImageBase}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR Actual "${EntryRva}" OUTPUT_FORMAT HEXADECIMAL)
  if(NOT Expected STREQUAL Actual)
    Finding("entry point at ${Actual}, CoprocVariableSmmEntry at ${Expected}")
  endif()
else()
  Finding("CoprocVariableSmmEntry is not in the linker map ${MAP}")
endif()

# Size.
file(SIZE "${IMAGE}" ImageSize)
get_filename_component(ImageName "${IMAGE}" NAME)
math(EXPR Percent "${ImageSize} * 100 / ${MAX_SIZE}")
message("${ImageName}: ${ImageSize} bytes, ${Percent}% of the ${MAX_SIZE}-byte budget")
if(ImageSize GREATER MAX_SIZE)
  Finding("the image is ${ImageSize} bytes, above ${MAX_SIZE}")
endif()

if(Failures GREATER 0)
  message(FATAL_ERROR "${IMAGE}: ${Failures} finding(s)")
endif()
message("${ImageName}: PE32+ x86-64, subsystem EFI runtime driver, entry CoprocVariableSmmEntry, "
        "relocatable, no imports, no TLS, no static initializers, no debug sections")
