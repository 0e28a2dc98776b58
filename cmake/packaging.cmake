# Install rules and packages: `cmake --install` puts zemra, its manual page and its licence
# under the prefix; `cpack` makes a .deb on Linux and a .zip for the Windows build. The
# manual's rendered form is made whenever zemra is, so that a build of the zemra target
# alone can be installed.

include(GNUInstallDirs)

set(ZEMRA_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/doc/zemra.1)
set(ZEMRA_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(ZEMRA_DOC_BINARY_DIR ${PROJECT_BINARY_DIR}/doc)

if(WIN32)
  # A Windows user unpacks the zip and finds the program and a plain-text manual side by
  # side. The text is rendered by the build host's groff; without groff the roff source
  # goes in instead.
  install(TARGETS zemra RUNTIME DESTINATION .)
  install(FILES ${ZEMRA_LICENSE} DESTINATION . RENAME LICENSE.txt)
  find_program(ZEMRA_GROFF groff)
  if(ZEMRA_GROFF)
    set(ZEMRA_MANUAL_TEXT ${ZEMRA_DOC_BINARY_DIR}/zemra.txt)
    add_custom_command(
      OUTPUT ${ZEMRA_MANUAL_TEXT}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${ZEMRA_GROFF} -DINPUT=${ZEMRA_MANUAL_SOURCE}
              -DOUTPUT=${ZEMRA_MANUAL_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake
      DEPENDS ${ZEMRA_MANUAL_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/render_manual.cmake
      COMMENT "Rendering the manual as text"
      VERBATIM)
    add_custom_target(zemra_manual ALL DEPENDS ${ZEMRA_MANUAL_TEXT})
    add_dependencies(zemra zemra_manual)
    install(FILES ${ZEMRA_MANUAL_TEXT} DESTINATION .)
  else()
    install(FILES ${ZEMRA_MANUAL_SOURCE} DESTINATION .)
  endif()
else()
  install(TARGETS zemra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Debian's place for a package's licence: /usr/share/doc/zemra/copyright, uncompressed.
  install(FILES ${ZEMRA_LICENSE} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
  # Manual pages are installed compressed, as Debian's policy asks; man reads both forms.
  find_program(ZEMRA_GZIP gzip)
  if(ZEMRA_GZIP)
    set(ZEMRA_MANUAL_COPY ${ZEMRA_DOC_BINARY_DIR}/zemra.1)
    set(ZEMRA_MANUAL_GZ ${ZEMRA_MANUAL_COPY}.gz)
    # -n leaves the name and time out of the header, so the package is reproducible.
    add_custom_command(
      OUTPUT ${ZEMRA_MANUAL_GZ}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEMRA_DOC_BINARY_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${ZEMRA_MANUAL_SOURCE} ${ZEMRA_MANUAL_COPY}
      COMMAND ${ZEMRA_GZIP} -9nf ${ZEMRA_MANUAL_COPY}
      DEPENDS ${ZEMRA_MANUAL_SOURCE}
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(zemra_manual ALL DEPENDS ${ZEMRA_MANUAL_GZ})
    add_dependencies(zemra zemra_manual)
    install(FILES ${ZEMRA_MANUAL_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${ZEMRA_MANUAL_SOURCE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endif()

set(ZEMRA_PACKAGE_MAINTAINER "Quorvant Software <zemra@quorvant.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME zemra)
set(CPACK_PACKAGE_VENDOR "Quorvant Software")
set(CPACK_PACKAGE_CONTACT "${ZEMRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove consecutive duplicate lines from text files")
# Wrapped by hand: the .deb keeps the line breaks of the long description, after the
# summary as its first line.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "zemra drops every line of a text file that is identical to the line just\n"
  "before it. It replaces the file in place (atomically, keeping its owner and\n"
  "permissions), writes the result beside it as FILE.zem, or splits it into\n"
  "numbered parts FILE.0, FILE.1, ...")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_SYSTEM_NAME win32)
  else()
    set(CPACK_SYSTEM_NAME win64)
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZEMRA_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps (from dpkg-dev) computes the library dependencies from the binary;
  # without it the package names the C and C++ runtimes the tool chain links against.
  find_program(ZEMRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(ZEMRA_SHLIBDEPS_WORKS FALSE)
  if(ZEMRA_DPKG_SHLIBDEPS)
    execute_process(COMMAND ${ZEMRA_DPKG_SHLIBDEPS} --version RESULT_VARIABLE ZEMRA_SHLIBDEPS_RESULT
                    OUTPUT_QUIET ERROR_QUIET)
    if(ZEMRA_SHLIBDEPS_RESULT EQUAL 0)
      set(ZEMRA_SHLIBDEPS_WORKS TRUE)
    endif()
  endif()
  if(ZEMRA_SHLIBDEPS_WORKS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  elseif(NOT ZEMRA_LINKS_STATIC_PIE)
    # The C++ runtime and libgcc are linked into the program: only the C library is
    # needed. A static PIE needs none.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  endif()
else()
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
