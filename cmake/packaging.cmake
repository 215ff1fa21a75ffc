# What an installed or packaged vantle-client ships beside the program: its manual pages and bash
# completion (written from the built program's usage text and flag listings, so that a new flag
# reaches them without an edit), the systemd units of an unattended sync, an example
# configuration, and the Debian package made from that same install.
include(GNUInstallDirs)

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
file(GLOB manual_prose CONFIGURE_DEPENDS ${packaging}/manual/*)
add_custom_command(
  OUTPUT ${generated}/vantle-client.1.gz ${generated}/vantle-client.conf.5.gz
    ${generated}/vantle-client.bash
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/usage_docs.py
    --program $<TARGET_FILE:vantle-client> --manual ${packaging}/manual
    --example ${packaging}/client.conf --out ${generated}
    --define SYSCONFDIR=${CMAKE_INSTALL_FULL_SYSCONFDIR}
    --define LOCALSTATEDIR=${CMAKE_INSTALL_FULL_LOCALSTATEDIR}
  DEPENDS vantle-client ${PROJECT_SOURCE_DIR}/tools/usage_docs.py ${manual_prose}
    ${packaging}/client.conf
  COMMENT "Writing the manual pages and the bash completion from vantle-client's usage"
  VERBATIM)
add_custom_target(vantle-docs ALL DEPENDS ${generated}/vantle-client.1.gz
  ${generated}/vantle-client.conf.5.gz ${generated}/vantle-client.bash)

configure_file(${packaging}/systemd/vantle-client-sync@.service.in
  ${generated}/vantle-client-sync@.service @ONLY)

# Below /usr, Debian keeps the configuration in /etc and the units below /lib until its moves to
# /usr are done. Any other prefix keeps both below itself, relative, so that --prefix and DESTDIR
# at install time move them with the program (systemd also looks below /usr/local).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  set(config_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vantle-client)
else()
  set(config_dir ${CMAKE_INSTALL_SYSCONFDIR}/vantle-client)
endif()
if(NOT systemd_unit_dir)
  set(systemd_unit_dir lib/systemd/system)
endif()

install(FILES ${generated}/vantle-client.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/vantle-client.conf.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${generated}/vantle-client.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vantle-client)
install(FILES ${generated}/vantle-client-sync@.service
  ${packaging}/systemd/vantle-client-sync@.timer DESTINATION ${systemd_unit_dir})
install(FILES ${packaging}/client.conf DESTINATION ${config_dir})

set(CPACK_PACKAGE_NAME vantle-client)
set(CPACK_PACKAGE_VERSION ${VANTLE_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(package_version ${VANTLE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(VANTLE_PACKAGE_CONTACT "vantle-client maintainers <maintainers@vantle.invalid>" CACHE STRING
  "maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT ${VANTLE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "client of a file service whose storage is Subversion repositories over SSH")
set(CPACK_PACKAGE_DESCRIPTION
  "vantle-client activates an installation into a realm once and then keeps
Subversion working copies in sync with it, publishes plain directories without
a working copy, creates repositories from Subversion dumps, and moves large
files resumably in windows.

The package ships systemd units that sync a configured working copy
periodically.")
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries it links come from dpkg-shlibdeps; the programs it runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "subversion, openssh-client, adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging}/debian/postinst ${packaging}/debian/postrm
  ${generated}/debian/conffiles)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

configure_file(${packaging}/debian/conffiles ${generated}/debian/conffiles @ONLY)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${packaging}/debian/changelog ${generated}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${generated}/debian/changelog
  OUTPUT_FILE ${generated}/debian/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vantle-client)
install(FILES ${packaging}/debian/copyright ${generated}/debian/changelog.Debian.gz
  DESTINATION ${docdir})

# A package is made only from a tree that installs where Debian expects (its units and manual name
# the installed paths) and, unless asked for, never with the seed that the reference realm knows.
file(READ ${PROJECT_SOURCE_DIR}/testing/realm/dev_bootstrap_seed dev_seed)
string(STRIP "${dev_seed}" dev_seed)
option(VANTLE_PACKAGE_DEV_SEED "allow a package that carries the development bootstrap seed" OFF)
set(CPACK_VANTLE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_VANTLE_TESTING ${BUILD_TESTING})
if(VANTLE_BOOTSTRAP_SEED STREQUAL dev_seed AND NOT VANTLE_PACKAGE_DEV_SEED)
  set(CPACK_VANTLE_DEV_SEED ON)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_check.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
include(CPack)
