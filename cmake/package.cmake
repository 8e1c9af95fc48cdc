# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (`cpack -G DEB` in the build folder).
include(GNUInstallDirs)

set(TB_APP_ID com.velmora.tslbackup)
set(TB_DATA ${CMAKE_SOURCE_DIR}/desktop/data)
set(TB_ICONS ${CMAKE_SOURCE_DIR}/desktop/icons)

install(TARGETS app-en app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TB_DATA}/${TB_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TB_DATA}/${TB_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TB_ICONS}/tessel-backups.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${TB_APP_ID}.svg)
foreach(s 16 22 24 32 48 64 128 256)
  install(FILES ${TB_ICONS}/tessel-backups-${s}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${s}x${s}/apps RENAME ${TB_APP_ID}.png)
endforeach()

# The man page, compressed as Debian keeps them; app's page points to app-en's.
set(TB_MAN ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${TB_MAN})
file(WRITE ${TB_MAN}/app.1 ".so man1/app-en.1\n")
add_custom_command(OUTPUT ${TB_MAN}/app-en.1.gz ${TB_MAN}/app.1.gz
  COMMAND gzip -9 -n -c ${TB_DATA}/app-en.1 > ${TB_MAN}/app-en.1.gz
  COMMAND gzip -9 -n -c ${TB_MAN}/app.1 > ${TB_MAN}/app.1.gz
  DEPENDS ${TB_DATA}/app-en.1 VERBATIM)
add_custom_target(man ALL DEPENDS ${TB_MAN}/app-en.1.gz ${TB_MAN}/app.1.gz)
install(FILES ${TB_MAN}/app-en.1.gz ${TB_MAN}/app.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The daily run for machines without a desktop; installed, never enabled. The
# service names the program where this install puts it (/usr/bin in the package).
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  file(READ \"${TB_DATA}/tessel-backups.service.in\" unit)
  string(REPLACE \"@TB_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/tessel-backups.service\" \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/tessel-backups.service\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tessel-backups.service\")
")
install(FILES ${TB_DATA}/tessel-backups.timer DESTINATION lib/systemd/user)

set(CPACK_PACKAGE_NAME tessel-backups)
set(CPACK_PACKAGE_VENDOR "Velmora Studio")
set(CPACK_PACKAGE_CONTACT "Velmora Studio <backups@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps local copies of Tessel panel backups and PostgreSQL databases")
set(CPACK_PACKAGE_DESCRIPTION
  "Downloads the newest backup of each ticked Odoo instance of a Tessel hosting panel and\ndumps ticked PostgreSQL databases over SSH, on a schedule, from a window or the command\nline (app-en --backup-now, or the daily systemd user timer tessel-backups.timer).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs it runs as children.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, openssh-client, libsecret-tools, xdg-utils, libnotify-bin")
# pg_restore checks dumps on this computer.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql-client")
include(CPack)
