# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

set(TB_APP_ID com.velmora.tslbackup)
set(TB_DATA ${CMAKE_SOURCE_DIR}/desktop/data)
set(TB_ICONS ${CMAKE_SOURCE_DIR}/desktop/icons)
# Folders as Debian has them, whatever the umask of the one who installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Both builds live beside each other in the package's own folder, where each
# finds its twin for the language hand-over; the one command on the search path
# is tessel-backups, which starts the English build.
install(TARGETS app-en app RUNTIME DESTINATION lib/tessel-backups)
install(FILES ${TB_DATA}/${TB_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TB_ICONS}/tessel-backups.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${TB_APP_ID}.svg)
foreach(s 16 22 24 32 48 64 128 256)
  install(FILES ${TB_ICONS}/tessel-backups-${s}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${s}x${s}/apps RENAME ${TB_APP_ID}.png)
endforeach()
install(FILES ${TB_DATA}/tessel-backups.timer DESTINATION lib/systemd/user)

# The command, the desktop entry, the service and the manual pages name the
# install's own paths: they are written when the install runs, with its prefix.
install(CODE "
  set(TB_DATA \"${TB_DATA}\")
  set(TB_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")
  set(TB_VERSION \"${PROJECT_VERSION}\")
  set(TB_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TB_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TB_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(TB_OBJCOPY \"${CMAKE_OBJCOPY}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_prefixed.cmake\")
")

# The copyright and the changelog, as Debian keeps them (compressed without a
# time stamp, so the package comes out the same each time).
set(TB_DOC ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${TB_DOC})
add_custom_command(OUTPUT ${TB_DOC}/changelog.gz
  COMMAND gzip -9 -n -c ${TB_DATA}/changelog > ${TB_DOC}/changelog.gz
  DEPENDS ${TB_DATA}/changelog VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${TB_DOC}/changelog.gz)
install(FILES ${TB_DATA}/copyright ${TB_DOC}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessel-backups)
install(FILES ${TB_DATA}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tessel-backups)

set(CPACK_PACKAGE_NAME tessel-backups)
set(CPACK_PACKAGE_VENDOR "Velmora Studio")
set(CPACK_PACKAGE_CONTACT "Velmora Studio <packages@tessel-backups.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep local copies of Tessel panel backups and PostgreSQL databases")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tessel-backups.example.org/")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description, after the summary as its synopsis; each line fits in
# 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tessel Backups downloads the newest backup of each ticked Odoo instance of a
Tessel hosting panel and dumps ticked PostgreSQL databases over SSH, on a
schedule, from its window or from the command line (tessel-backups
--backup-now, or the daily systemd user timer tessel-backups.timer).
.
Each download is read through before it gets its final name, and only the
program's own old downloads are deleted: the newest of each instance or
database always stays. It comes in English and in Spanish.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends: the libraries the programs link, found by dpkg-shlibdeps, and the
# programs they run as children (the keyring is reached through libsecret, a library).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, openssh-client, xdg-utils, libnotify-bin, fonts-dejavu-core")
# pg_restore checks dumps on this computer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql-client")
include(CPack)
