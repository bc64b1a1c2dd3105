# Run by `cmake --install`: writes the desktop entry for this install's prefix, then updates the desktop's caches.
# Variables set by packaging/CMakeLists.txt just before: Q7_APP_ID, Q7_ENTRY_TEMPLATE, Q7_ENTRY_STAGING,
# Q7_INSTALL_BINDIR, Q7_INSTALL_DATADIR.

# The program's full path as an Exec argument: quoted when it holds characters outside the plain ones, with the
# characters that stay special inside quotes escaped (then every backslash doubled, as desktop entry strings want).
set(program "${CMAKE_INSTALL_PREFIX}/${Q7_INSTALL_BINDIR}/q7-desktop")
if(program MATCHES "[^A-Za-z0-9/._+,@:=-]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
  string(REPLACE "\\" "\\\\" program "${program}")
endif()
set(Q7_DESKTOP_EXEC "${program}")
# Written beside the build first, in a folder of this destination's own (installs into two prefixes may run at once).
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${Q7_ENTRY_STAGING}/${destination}/${Q7_APP_ID}.desktop")
configure_file("${Q7_ENTRY_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${Q7_INSTALL_DATADIR}/applications" TYPE FILE FILES "${staged}")
file(REMOVE_RECURSE "${Q7_ENTRY_STAGING}/${destination}")

# A package being staged (DESTDIR) leaves the caches to the package manager's triggers.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
set(share "${CMAKE_INSTALL_PREFIX}/${Q7_INSTALL_DATADIR}")
# The handlers of MIME types and URL schemes (mimeinfo.cache), which is how the desktop finds q7 for q7:// links.
find_program(Q7_UPDATE_DESKTOP_DATABASE update-desktop-database)
if(Q7_UPDATE_DESKTOP_DATABASE)
  message(STATUS "Updating the desktop database in ${share}/applications")
  execute_process(COMMAND "${Q7_UPDATE_DESKTOP_DATABASE}" -q "${share}/applications")
endif()
# The icon cache, only where the theme has one (a user's own icon folder usually has neither index nor cache;
# the desktop then reads the folder itself).
find_program(Q7_GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
if(Q7_GTK_UPDATE_ICON_CACHE AND EXISTS "${share}/icons/hicolor/index.theme")
  message(STATUS "Updating the icon cache in ${share}/icons/hicolor")
  execute_process(COMMAND "${Q7_GTK_UPDATE_ICON_CACHE}" -q -f "${share}/icons/hicolor")
endif()
