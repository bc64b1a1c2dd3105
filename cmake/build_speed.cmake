# What keeps the build fast: the compiler cache, a fast linker, lean debug information and precompiled headers.
# scripts/build-time.sh measures the result on two cores with an empty cache.

# ccache, with paths taken relative to the source folder so that clones and worktrees share hits, and the
# sloppiness that lets it cache precompiled headers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(Q7_CCACHE_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${Q7_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${Q7_CCACHE_LAUNCHER})
endif()

# mold, else lld: GNU ld spends most of a test executable's link on debug sections.
find_program(Q7_MOLD mold)
find_program(Q7_LLD ld.lld)
if(Q7_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(Q7_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Line tables only by default: enough for backtraces and sanitizer reports, a fraction of the size to write
# and link. -DQ7_FULL_DEBUG_INFO=ON gives full debug information for a debugger session.
option(Q7_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT Q7_FULL_DEBUG_INFO)
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_C_FLAGS_DEBUG "${CMAKE_C_FLAGS_DEBUG}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_DEBUG "${CMAKE_CXX_FLAGS_DEBUG}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
endif()

# Every source is compiled with the same thread and asio macros, whether or not its libraries ask for them (the
# GTK and GLib flags bring -pthread): GCC accepts a precompiled header only where these match.
add_compile_options(-pthread)
add_link_options(-pthread)
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)
