# What `cmake --install` puts in place and what `cpack -G DEB` packs: the
# programs, their manual pages and the README. The programs go as built,
# without firmware; the demo copy is never part of it.
include(GNUInstallDirs)

set(installed_programs torvane torvane-pack torvane-modem)
if(TARGET torvane-batch)
  list(APPEND installed_programs torvane-batch)
endif()
install(TARGETS ${installed_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Torvane project <torvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrades for HalvoFax fax-modems over a serial port")
# CPack puts the summary line in front of this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Torvane is a full-screen text program that finds out which HalvoFax modem
is on a serial port and which firmware it runs, and installs the firmware
that a packed copy of the program carries. It also reflashes modems stuck in
flash mode. torvane-batch upgrades a bank of modems at once, without a
screen. torvane-pack packs firmware blocks into a copy of the program;
torvane-modem serves a simulated modem on a pseudo-terminal for trials.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
