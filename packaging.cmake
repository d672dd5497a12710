# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) The Torvane developers
# What `cmake --install` puts in place and what `cpack -G DEB` packs: the
# programs, their manual pages, bash completion, the README, the copyright
# and the Ansible examples; the package adds the Debian-only files. The
# programs go as built, without firmware; the demo copy is never part of it
# (make-demo-firmware, which writes demo firmware, is).
include(GNUInstallDirs)

# The one place a packager names the package's maintainer.
set(TORVANE_MAINTAINER "Torvane packager <torvane@example.org>" CACHE STRING
  "Maintainer of the Debian package, as \"Name <address>\"")

set(installed_programs torvane torvane-batch torvane-pack torvane-modem make-demo-firmware)
install(TARGETS ${installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# strip keeps the compiler's .comment notes, which a package does not need.
install(CODE "
  foreach(program ${installed_programs})
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
      \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()")

# One completion script serves every program; bash-completion looks a
# command's script up by the command's name.
foreach(program ${installed_programs})
  install(FILES ${CMAKE_SOURCE_DIR}/contrib/bash-completion/torvane
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
endforeach()

# Manual pages are installed compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
file(GLOB man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.1)
set(man_pages)
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME)
  set(built ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${built}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP} -9nc ${source} > ${built}
    DEPENDS ${source} VERBATIM)
  list(APPEND man_pages ${built})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The Ansible playbook, with its module and notes, as examples.
set(ansible_examples ${CMAKE_INSTALL_DOCDIR}/examples/ansible)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/ansible/README.md ${CMAKE_SOURCE_DIR}/contrib/ansible/upgrade-modems.yml
  ${CMAKE_SOURCE_DIR}/contrib/ansible/inventory.example DESTINATION ${ansible_examples})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/ansible/library/torvane_batch.py DESTINATION ${ansible_examples}/library)

# What only the Debian package carries (lintian's overrides, the Debian
# changelog) is its own component, left out of a plain `cmake --install`.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME torvane COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian changelog, from CHANGELOG.md.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/CHANGELOG.md -DOUT=${CMAKE_BINARY_DIR}/changelog.Debian
    -DPACKAGE=torvane -DREVISION=${CPACK_DEBIAN_PACKAGE_RELEASE} -DVERSION=${PROJECT_VERSION}
    "-DMAINTAINER=${TORVANE_MAINTAINER}" -P ${CMAKE_SOURCE_DIR}/contrib/debian/changelog.cmake
  COMMAND ${GZIP} -9nf ${CMAKE_BINARY_DIR}/changelog.Debian
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/contrib/debian/changelog.cmake VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
# The package: everything of a plain install and the Debian component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};torvane;Unspecified;/;${CMAKE_BINARY_DIR};torvane;debian;/")

set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrades for HalvoFax fax-modems over a serial port")
# CPack puts the summary line in front of this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Torvane is a full-screen text program that finds out which HalvoFax modem
is on a serial port and which firmware it runs, and installs the firmware
that a packed copy of the program carries. It also reflashes modems stuck in
flash mode. torvane-batch upgrades a bank of modems at once, without a
screen. torvane-pack packs firmware blocks into a copy of the program;
torvane-modem serves a simulated modem on a pseudo-terminal for trials,
and make-demo-firmware writes demo firmware for it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
