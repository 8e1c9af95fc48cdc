# Run by `cmake --install` and by cpack (cmake/package.cmake includes it into the
# install script): the files that name where this install puts the program (the
# command, the desktop entry, the service, the manual pages) are written with
# the prefix the install really uses, then installed.
#
# In: TB_DATA (desktop/data), TB_STAGE (a build folder to write them in),
# TB_VERSION, TB_BINDIR, TB_DATADIR, TB_MANDIR (relative to the prefix or
# absolute), TB_OBJCOPY (may be empty).

function(tb_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tb_under_prefix(TB_BINDIR "${TB_BINDIR}")
tb_under_prefix(TB_DATADIR "${TB_DATADIR}")
tb_under_prefix(TB_MANDIR "${TB_MANDIR}")
set(TB_PKGLIBDIR "${CMAKE_INSTALL_PREFIX}/lib/tessel-backups")
set(TB_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")

# The programs carry no compiler notes (.comment, .note), as Debian strips them.
if(TB_OBJCOPY)
  foreach(p app-en app)
    set(f "$ENV{DESTDIR}${TB_PKGLIBDIR}/${p}")
    execute_process(COMMAND "${TB_OBJCOPY}" --remove-section=.comment --remove-section=.note "${f}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy could not strip the notes from ${f}")
    endif()
  endforeach()
endif()

# One folder per destination, so that two installs never write each other's files.
string(MD5 key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage "${TB_STAGE}/${key}")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/man/en" "${stage}/man/es")

# The command's path in each file's own quoting, for a prefix with spaces or
# quotes: a shell word, an Exec key of a desktop entry, a systemd command line.
set(TB_EXEC_PATH "${TB_BINDIR}/tessel-backups")
string(REPLACE "'" "'\\''" TB_APP_EN_SH "${TB_PKGLIBDIR}/app-en")
set(TB_APP_EN_SH "'${TB_APP_EN_SH}'")
set(TB_EXEC_DESKTOP "${TB_EXEC_PATH}")
set(TB_EXEC_UNIT "${TB_EXEC_PATH}")
if(TB_EXEC_PATH MATCHES "[^A-Za-z0-9/._+,=@-]")
  set(q "${TB_EXEC_PATH}")
  string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" q "${q}")
  string(REPLACE "%" "%%" q "${q}")
  string(REPLACE "\\" "\\\\" q "\"${q}\"")
  set(TB_EXEC_DESKTOP "${q}")
  set(u "${TB_EXEC_PATH}")
  string(REGEX REPLACE "([\\\"])" "\\\\\\1" u "${u}")
  string(REPLACE "%" "%%" u "${u}")
  set(TB_EXEC_UNIT "\"${u}\"")
endif()

configure_file("${TB_DATA}/tessel-backups.in" "${stage}/tessel-backups" @ONLY)
configure_file("${TB_DATA}/com.velmora.tslbackup.desktop.in" "${stage}/com.velmora.tslbackup.desktop" @ONLY)
configure_file("${TB_DATA}/tessel-backups.service.in" "${stage}/tessel-backups.service" @ONLY)

# The two manual pages from their one source. The builds are not on the search
# path and get no page of their own: tessel-backups(1) tells about both.
file(READ "${TB_DATA}/tessel-backups.1.in" source)
foreach(lang en es)
  if(lang STREQUAL "en")
    set(other es)
  else()
    set(other en)
  endif()
  set(text "\n${source}")
  string(REGEX REPLACE "\n${other}\\|[^\n]*" "" text "${text}")
  string(REGEX REPLACE "\n#[^\n]*" "" text "${text}")
  string(REPLACE "\n${lang}|" "\n" text "${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  string(CONFIGURE "${text}" text @ONLY)
  set(page "${stage}/man/${lang}/tessel-backups.1")
  file(WRITE "${page}" "${text}")
  execute_process(COMMAND gzip -9 -n -f "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

set(exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(INSTALL "${stage}/tessel-backups" DESTINATION "${TB_BINDIR}" FILE_PERMISSIONS ${exec_perms})
file(INSTALL "${stage}/com.velmora.tslbackup.desktop" DESTINATION "${TB_DATADIR}/applications")
# The daily run for machines without a desktop; installed, never enabled.
file(INSTALL "${stage}/tessel-backups.service" DESTINATION "${TB_UNITDIR}")
file(INSTALL "${stage}/man/en/" DESTINATION "${TB_MANDIR}/man1")
file(INSTALL "${stage}/man/es/" DESTINATION "${TB_MANDIR}/es/man1")
