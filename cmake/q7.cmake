# Small helpers so that every area declares its library and tests the same way.

# Unity builds: the sources of each library and test executable are compiled in groups of about sixteen, one
# translation unit per group, so the JSON, GoogleTest and standard templates they share are instantiated and
# compiled once per group instead of once per file (the control tests: a third of the CPU time of separate files;
# sixteen instead of eight took another sixth off the heaviest targets).
# A file's group follows from a hash of its path, so adding or leaving out a file moves no other file (until the
# target's count of files passes a multiple of the group size and it gets one more group).
# Files of a group share one translation unit: helpers in anonymous namespaces need names unique within their
# target. A file that cannot share one is listed in cmake/unity_alone.cmake and compiled on its own.
# -DQ7_UNITY_BUILD=OFF compiles every file on its own.
option(Q7_UNITY_BUILD "Compile the sources of each library and test executable in groups" ON)
set(Q7_UNITY_GROUP_SIZE 16 CACHE STRING "About how many sources share one translation unit in unity builds")
include(${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake)
function(q7_unity target)
  if(NOT Q7_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cc$")
  list(LENGTH sources count)
  math(EXPR groups "(${count} + ${Q7_UNITY_GROUP_SIZE} - 1) / ${Q7_UNITY_GROUP_SIZE}")
  if(groups LESS 1 OR count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    if(relative IN_LIST Q7_UNITY_ALONE)
      continue()
    endif()
    # A file's group comes from its path; files of the browser's and forge's sub-folders (sources and their tests)
    # and of the shell's test sub-folders hash as if they were still at the top of their area, so moving them there
    # left every group as it was.
    string(REGEX REPLACE "^(src/browser|src/forge|tests/browser|tests/forge|tests/shell)/[a-z_]+/" "\\1/" key "${relative}")
    string(MD5 hash ${key})
    string(SUBSTRING ${hash} 0 6 hash)
    math(EXPR group "0x${hash} % ${groups}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP g${group})
  endforeach()
endfunction()

# q7_library(NAME SOURCES a.cc b.cc DEPS q7_util ...)
function(q7_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_precompile_headers(${name} REUSE_FROM q7_src_pch)
  # At the end of the calling CMakeLists, so that sources added later with target_sources join the groups too.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL q7_unity [[${name}]])")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# q7_test(NAME SOURCES a_test.cc DEPS q7_util ... [LABELS unit] [TIMEOUT seconds])
# Each test case runs in its own process with its own HOME and XDG folders (see tests/support/test_main.cc).
# q7_headers_only(<name> <imported target>) defines the interface target <name> with the include folders of
# <imported target> and none of its libraries: for a library opened on first use (util/shared_library.h), never
# linked.
function(q7_headers_only name imported)
  add_library(${name} INTERFACE)
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${name} INTERFACE ${includes})
  endif()
endfunction()

function(q7_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} q7_test_main)
  target_precompile_headers(${name} REUSE_FROM q7_test_pch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL q7_unity [[${name}]])")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # CTest starts the costliest tests first; on a fresh build it has no timings yet, so the cases of programs
  # known to be slow (end-to-end, slow, or given a longer time limit) get a cost that puts them at the front
  # instead of at the tail of a parallel run.
  set(cost 0)
  if(ARG_TIMEOUT OR "e2e" IN_LIST ARG_LABELS OR "slow" IN_LIST ARG_LABELS)
    set(cost 10)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${cost})
endfunction()

# q7_desktop_tests(target [ALONE pattern ...]): the cases of an end-to-end program that drives the real q7-desktop
# under xvfb-run. They run beside other tests (two at a time on two cores passed repeatedly, pinned with taskset on a
# busy machine). Cases that time the program's own deadlines, or that failed in those runs, are named by GoogleTest
# filter patterns after ALONE and run alone (RUN_SERIAL); the program's CMakeLists says why for each.
function(q7_desktop_tests target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set(properties LABELS e2e TIMEOUT 600 COST 10)
  if(NOT ARG_ALONE)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
    return()
  endif()
  list(JOIN ARG_ALONE ":" alone)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "${alone}" PROPERTIES ${properties} RUN_SERIAL TRUE)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${alone}" PROPERTIES ${properties})
endfunction()

# q7_desktop_test_program(name SOURCES a_e2e_test.cc ... [DEPS lib ...] [ALONE pattern ...]): a program of real-desktop
# test cases (q7_desktop_tests above) with the shared desktop fixture and loopback sites, built after q7-desktop.
function(q7_desktop_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE q7_desktop_test q7_util ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM q7_test_pch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL q7_unity [[${name}]])")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} q7-desktop)
  q7_desktop_tests(${name} ALONE ${ARG_ALONE})
endfunction()

# Adds every immediate sub-folder of `dir` that has a CMakeLists.txt, so areas plug in without touching shared files.
# q7_add_subfolders(dir [SKIP name ...]) leaves out folders added already.
function(q7_add_subfolders dir)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  if(ARG_SKIP)
    list(REMOVE_ITEM children ${ARG_SKIP})
  endif()
  foreach(child ${children})
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# The npm packages (scripts/install-deps.sh) are part of the product: a build without them stops here, unless
# -DQ7_PLAIN_UI=ON asks for the plain window, which q7-desktop then says at every start.
function(q7_missing_npm_packages what consequence)
  if(Q7_PLAIN_UI)
    message(WARNING "${what}: ${consequence} in this build (Q7_PLAIN_UI)")
  else()
    message(FATAL_ERROR "${what}: run scripts/install-deps.sh (npm ci) before building, or configure with "
                        "-DQ7_PLAIN_UI=ON for a build in which ${consequence}")
  endif()
endfunction()

# Scripts q7 puts into pages are files of their own, compiled in as text at build time:
# q7_embed_text(<function> <source variable> [NAMESPACE <ns>] <file>...) defines `std::string_view <function>()` in
# namespace <ns> (q7::browser when not given) over the files joined in the order given.
function(q7_embed_text name out)
  cmake_parse_arguments(PARSE_ARGV 2 embed "" "NAMESPACE" "")
  if(NOT embed_NAMESPACE)
    set(embed_NAMESPACE q7::browser)
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cc)
  string(JOIN "|" parts ${embed_UNPARSED_ARGUMENTS})
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} "-DIN=${parts}" -DOUT=${source} -DNAME=${name} -DNS=${embed_NAMESPACE}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${embed_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${name}" VERBATIM)
  set(${out} ${source} PARENT_SCOPE)
endfunction()
