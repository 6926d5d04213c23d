# SPDX-License-Identifier: BSD-2-Clause-Patent
# The Debian package: cpack -G DEB, or the package target, makes coprocvar_<version>_amd64.deb in
# build/<preset>/package/: the tool, its man page and bash completion, and under
# /usr/share/coprocvar/ the driver image, its firmware file and dependency expression and the
# integrator package. The dependencies are what the tool links, as dpkg-shlibdeps finds them. The
# image is built only with the clang sub-builds; a build without them packages nothing, and its
# package test says so.
include(GNUInstallDirs)

set(COPROCVAR_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(COPROCVAR_PACKAGE_MAINTAINER "coprocvar maintainers <maintainers@coprocvar.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# The man page carries the version; Debian installs man pages compressed.
set(COPROCVAR_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/tools/package/coprocvar.1 ${COPROCVAR_PACKAGE_DIR}/coprocvar.1 @ONLY)
set(COPROCVAR_MAN_PAGE ${COPROCVAR_PACKAGE_DIR}/coprocvar.1.gz)
add_custom_command(OUTPUT ${COPROCVAR_MAN_PAGE}
  COMMAND gzip -9 -n -c ${COPROCVAR_PACKAGE_DIR}/coprocvar.1 > ${COPROCVAR_MAN_PAGE}
  DEPENDS ${COPROCVAR_PACKAGE_DIR}/coprocvar.1
  COMMENT "Compressing the man page coprocvar(1)")
add_custom_target(coprocvar_man_page ALL DEPENDS ${COPROCVAR_MAN_PAGE})

# /usr/share/doc/coprocvar/copyright in Debian's machine-readable form, its licence text the LICENSE's.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE LicenseText)
string(REGEX REPLACE "^Copyright \\(c\\) ([^\n]*)\n\n" "" LicenseBody "${LicenseText}")
set(COPROCVAR_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" LicenseBody "${LicenseBody}")
string(REGEX REPLACE "\n" "\n " LicenseBody " ${LicenseBody}")
string(REGEX REPLACE "\n $" "\n" LicenseBody "${LicenseBody}")
file(WRITE ${COPROCVAR_PACKAGE_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: coprocvar\n\n"
  "Files: *\n"
  "Copyright: ${COPROCVAR_COPYRIGHT_HOLDERS}\n"
  "License: BSD-2-Clause-Patent\n"
  "${LicenseBody}")

install(TARGETS coprocvar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${COPROCVAR_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/tools/package/coprocvar.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME coprocvar)
install(FILES ${COPROCVAR_PACKAGE_DIR}/copyright ${PROJECT_SOURCE_DIR}/tools/coprocvar/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(PackageTest ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh)
if(TARGET coprocvar_uefi_ffs)
  install(FILES ${COPROCVAR_UEFI_IMAGE} ${COPROCVAR_UEFI_FFS} ${COPROCVAR_UEFI_DEPEX}
    ${PROJECT_SOURCE_DIR}/firmware/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/coprocvar)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/firmware/CoprocVarPkg DESTINATION ${CMAKE_INSTALL_DATADIR}/coprocvar)
  add_test(NAME package
    COMMAND bash ${PackageTest} ${CMAKE_BINARY_DIR} $<TARGET_FILE:coprocvar> ${PROJECT_VERSION})
else()
  add_test(NAME package COMMAND bash ${PackageTest} --skip "this build makes no firmware image (no clang sub-builds)")
endif()
set_tests_properties(package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME coprocvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${COPROCVAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UEFI variables on a coprocessor's file store: driver image and host tool")
set(CPACK_PACKAGE_DESCRIPTION
  "coprocvar boots the coprocvar SMM driver, which keeps UEFI variables as files on a platform\n"
  "coprocessor's file store, on a simulated platform whose file store is a folder: it sets, reads,\n"
  "decodes, dumps, checks, exports and imports the variables of a store, and mounts a store as an\n"
  "efivarfs file system for efibootmgr and efivar. The driver image, its firmware file and the\n"
  "integrator package for EDK II platforms are in /usr/share/coprocvar.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${COPROCVAR_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "efibootmgr, efivar")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
