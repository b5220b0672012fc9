# Install rules and packages.
#
# Linux: the executables live in a folder of their own (NIVRA_INSTALL_APPDIR, /opt/nivra unless
# set), because the settings file lies beside the real executable and is written there (in
# /opt/nivra a link to the conffile /etc/nivra/nivra.Ini, NIVRA_INSTALL_CONFDIR); links on
# the PATH (<prefix>/bin) point at them. Man pages go to <prefix>/share/man/man1, the documentation
# and the example systemd units to <prefix>/share/doc/nivra. `cpack -G DEB` packs the same tree
# with the prefix /usr.
# Windows: nivra.exe, the Windows README, the scheduled-run example and the licence notices in one
# folder; `cpack -G ZIP` packs it.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME nivra)
set(CPACK_PACKAGE_VENDOR "NIVRA developers")
set(NIVRA_PACKAGE_CONTACT "NIVRA developers <nivra@example.org>" CACHE STRING
  "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${NIVRA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

# A text file of the sources as a Windows text file (CR LF) in the build folder.
function(nivra_windows_text source name)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/windows-package/${name} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

if(WIN32)
  install(TARGETS nivra RUNTIME DESTINATION .)
  # The Windows user's README, the scheduled-run example and the runtime's licence notices, as
  # Windows text files.
  nivra_windows_text(${PROJECT_SOURCE_DIR}/docs/windows/README.txt README.txt)
  nivra_windows_text(${PROJECT_SOURCE_DIR}/docs/windows/nightly-bl.cmd nightly-bl.cmd)
  nivra_windows_text(${PROJECT_SOURCE_DIR}/packaging/runtime-licenses.txt LICENSES.txt)
  install(FILES ${PROJECT_BINARY_DIR}/windows-package/README.txt
    ${PROJECT_BINARY_DIR}/windows-package/nightly-bl.cmd
    ${PROJECT_BINARY_DIR}/windows-package/LICENSES.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME nivra-${PROJECT_VERSION}-win64)
  # The files at the archive's top: unpacked into C:\NIVRA as the README says, nivra.exe is
  # C:\NIVRA\nivra.exe, not one folder further down.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

set(NIVRA_INSTALL_APPDIR /opt/nivra CACHE STRING
  "Folder of the executables and of their settings file (a relative path is taken under the install prefix)")
set(NIVRA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nivra)

set(NIVRA_INSTALLED_PROGRAMS nivra)
if(TARGET nivra-sim)
  list(APPEND NIVRA_INSTALLED_PROGRAMS nivra-sim)
endif()
install(TARGETS ${NIVRA_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${NIVRA_INSTALL_APPDIR})
# The links on the PATH: absolute when the folder is absolute (a link from /usr/bin into /opt),
# relative when the folder lies under the prefix, so that the installed tree can be moved.
install(CODE "
  set(NIVRA_APPDIR [[${NIVRA_INSTALL_APPDIR}]])
  set(NIVRA_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
  set(NIVRA_PROGRAMS [[${NIVRA_INSTALLED_PROGRAMS}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/install-links.cmake]])
")

# Man pages, compressed as Debian wants them.
set(NIVRA_MAN_PAGES ${PROJECT_SOURCE_DIR}/docs/man/nivra.1 ${PROJECT_SOURCE_DIR}/docs/man/nivra-sim.1)
set(NIVRA_MAN_PAGES_GZ)
foreach(page ${NIVRA_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${page} > ${gz}
    DEPENDS ${page} VERBATIM)
  list(APPEND NIVRA_MAN_PAGES_GZ ${gz})
endforeach()
add_custom_target(nivra_man_pages ALL DEPENDS ${NIVRA_MAN_PAGES_GZ})
install(FILES ${NIVRA_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Documentation: the README, the copyright notice, the change log and the example units.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(nivra_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
# The copyright file carries the notices of the runtime libraries linked into the executables.
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright NIVRA_COPYRIGHT)
file(READ ${PROJECT_SOURCE_DIR}/packaging/runtime-licenses.txt NIVRA_RUNTIME_LICENSES)
file(WRITE ${PROJECT_BINARY_DIR}/copyright "${NIVRA_COPYRIGHT}\n${NIVRA_RUNTIME_LICENSES}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/runtime-licenses.txt)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_BINARY_DIR}/copyright
  ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${NIVRA_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/systemd/nivra-bl.service
  ${PROJECT_SOURCE_DIR}/docs/systemd/nivra-bl.timer DESTINATION ${NIVRA_INSTALL_DOCDIR}/examples)
# The template units, one instance per device, where the service manager finds them; none runs
# until the administrator enables an instance's timer. They run as the system user nivra, which
# the package's postinst makes.
install(FILES ${PROJECT_SOURCE_DIR}/docs/systemd/nivra-bl@.service
  ${PROJECT_SOURCE_DIR}/docs/systemd/nivra-bl@.timer DESTINATION lib/systemd/system)
# Shell completion for bash: the modes, the options, the keys of --set and the ports of PORTS.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/nivra.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME nivra)
set(NIVRA_SETTINGS_IN_CONFDIR OFF)
if(IS_ABSOLUTE "${NIVRA_INSTALL_APPDIR}" AND NIVRA_INSTALL_APPDIR MATCHES "^/opt/")
  # Debian keeps /opt for add-on software, which this package is.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME nivra)
  # The settings file is configuration: it lives where the system keeps configuration (a conffile
  # of the package), and the program finds it through a link beside its executable. The settings
  # writer keeps a link and writes its target, so "nivra INI" writes the file in /etc.
  set(NIVRA_SETTINGS_IN_CONFDIR ON)
  set(NIVRA_INSTALL_CONFDIR /etc/nivra CACHE STRING
    "Folder of the installed settings file, which the executables' folder links to")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/nivra.Ini DESTINATION ${NIVRA_INSTALL_CONFDIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(CODE "
    set(link \"\$ENV{DESTDIR}${NIVRA_INSTALL_APPDIR}/nivra.Ini\")
    message(STATUS \"Installing: \${link} -> ${NIVRA_INSTALL_CONFDIR}/nivra.Ini\")
    file(REMOVE \"\${link}\")
    file(CREATE_LINK \"${NIVRA_INSTALL_CONFDIR}/nivra.Ini\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  ")
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the units' system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Given a port, a password and a command, nivra opens the serial port,
logs in to the device, sends the command or every line of a script file,
shows or collects the replies and writes the lists that BL and SL return
to blist.txt and slist.txt. It ends by itself, and its exit status tells
what happened: it is made for scripts and scheduled runs.")
if(TARGET nivra-sim)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
The package includes nivra-sim, a device simulator on a pseudo-terminal.")
endif()
# purge removes the settings file; an upgrade or a remove keeps it. The settings of a version that
# kept them beside the executable move to the configuration folder on the upgrade.
set(NIVRA_CONTROL_SCRIPTS postrm postinst)
if(NIVRA_SETTINGS_IN_CONFDIR)
  list(APPEND NIVRA_CONTROL_SCRIPTS preinst)
else()
  set(NIVRA_INSTALL_CONFDIR ${NIVRA_INSTALL_APPDIR})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(script IN LISTS NIVRA_CONTROL_SCRIPTS)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${script}.in ${PROJECT_BINARY_DIR}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/${script})
endforeach()
if(NIVRA_SETTINGS_IN_CONFDIR)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in ${PROJECT_BINARY_DIR}/conffiles @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
