# Where `cmake --install` puts q7 under its prefix (/usr for the Debian package, ~/.local for a user's own copy):
# the two programs in bin, the web-process extension in a private folder of its own, the desktop entry, icons and
# AppStream metadata under share (packaging/CMakeLists.txt). Paths are relative to the prefix, so
# `cmake --install build --prefix <anywhere>` gives a working copy without configuring again.
include(GNUInstallDirs)
set(Q7_INSTALL_WEB_PROCESS_DIR "lib/q7/web-process" CACHE STRING
    "Folder of the web-process extension under the install prefix")
# q7-desktop looks for its extension there, relative to its own folder (beside it first, as in a build folder).
file(RELATIVE_PATH Q7_WEB_PROCESS_FROM_BIN "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${Q7_INSTALL_WEB_PROCESS_DIR}")
