# Helpers shared by every folder's CMakeLists.txt.
#
# miroz_folder_library(<target> [RECURSIVE] [INCLUDE_ROOT <dir>] [LIBS ...])
#   Builds the folder's *.cpp (tests, benchmarks and programs excluded) into
#   one library; with RECURSIVE those of its subfolders too. A folder without
#   sources gets an INTERFACE library.
#
# miroz_folder_tests(<prefix> [RECURSIVE] [DIR <dir>] LIBS ...)
#   One GoogleTest executable per *_test.cpp in the folder (or in DIR); with
#   RECURSIVE those of its subfolders too. The executable and the tests are
#   named after the file alone (<prefix>_<name>, <prefix>.<suite>.<case>),
#   whichever subfolder it is in, so two test files of one name are refused.
#   The CTest label follows the file name: *_daemon_test.cpp -> daemon,
#   *_e2e_test.cpp -> e2e, any other *_test.cpp -> unit. Every test links
#   the test helpers' library (platform/testing): miroz_testhelpers, or
#   miroz_testhelpers_core when LIBS has the core library, or the
#   negotiator's, miroz_testhelpers_cm (cm/), when it has miroz_cm.
#   PROGRAMS names the programs the folder's tests start (targets of any
#   folder; COMMANDS stands for every program of commands/, a target not
#   made in this configuration is skipped): each of the folder's test
#   targets, unit, daemon or e2e, depends on them, so building one test
#   target builds what it starts instead of leaving it to run a stale or
#   missing program. The test tests.programs_listed
#   (scripts/check-test-programs.py) fails when a test, or a test helper it
#   includes, names a program that its folder's list leaves out.

# MIROZ_SHARED_LIBS builds the folder libraries shared: a developer's build
# directory is then a fraction of the size (the test programs no longer
# carry a copy of every library). Releases and CI link them statically.
option(MIROZ_SHARED_LIBS "Build the folder libraries as shared libraries" OFF)
if(MIROZ_SHARED_LIBS)
  set(MIROZ_LIBRARY_KIND SHARED)
else()
  set(MIROZ_LIBRARY_KIND STATIC)
endif()

# The test programs' GoogleTest. With shared folder libraries they share
# one shared GoogleTest too, built from the sources that come with
# libgtest-dev (Debian's package googletest): otherwise each of the
# thousand test programs carries its own copy, about 0.6 MB each in a
# sanitizer build. Like Debian's static library it is built optimised and
# without the sanitizers (the tests' own code is instrumented as before).
set(MIROZ_GTEST_LIBS GTest::gtest GTest::gtest_main)
set(MIROZ_GTEST_LIB GTest::gtest)
find_path(MIROZ_GTEST_SOURCE_DIR src/gtest-all.cc
  PATHS /usr/src/googletest/googletest /usr/src/gtest NO_DEFAULT_PATH)
if(MIROZ_TESTS AND MIROZ_SHARED_LIBS AND MIROZ_GTEST_SOURCE_DIR)
  add_library(miroz_gtest SHARED ${MIROZ_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  add_library(miroz_gtest_main STATIC ${MIROZ_GTEST_SOURCE_DIR}/src/gtest_main.cc)
  target_include_directories(miroz_gtest PRIVATE ${MIROZ_GTEST_SOURCE_DIR})
  get_target_property(gtest_includes GTest::gtest INTERFACE_INCLUDE_DIRECTORIES)
  target_include_directories(miroz_gtest SYSTEM PUBLIC ${gtest_includes})
  target_compile_definitions(miroz_gtest PUBLIC GTEST_HAS_PTHREAD=1)
  target_link_libraries(miroz_gtest PUBLIC Threads::Threads)
  target_link_libraries(miroz_gtest_main PUBLIC miroz_gtest)
  foreach(lib miroz_gtest miroz_gtest_main)
    foreach(kind COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${lib} ${kind})
      list(FILTER options EXCLUDE REGEX "sanitize")
      if(kind STREQUAL "COMPILE_OPTIONS")
        list(APPEND options -O2 -w)
      endif()
      set_target_properties(${lib} PROPERTIES ${kind} "${options}")
    endforeach()
  endforeach()
  set(MIROZ_GTEST_LIBS miroz_gtest_main miroz_gtest)
  set(MIROZ_GTEST_LIB miroz_gtest)
elseif(MIROZ_TESTS AND MIROZ_SHARED_LIBS)
  message(STATUS "GoogleTest's sources not found: each test program links its own copy")
endif()

function(miroz_folder_library target)
  cmake_parse_arguments(ARG "RECURSIVE" "INCLUDE_ROOT" "LIBS" ${ARGN})
  if(ARG_RECURSIVE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_main)\\.(cpp|c)$")
  # A testing/ folder's sources are test helpers (a test-helper library).
  list(FILTER srcs EXCLUDE REGEX "/testing/[^/]*$")
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  endif()
  if(srcs)
    add_library(${target} ${MIROZ_LIBRARY_KIND} ${srcs})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ARG_INCLUDE_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

function(miroz_folder_tests prefix)
  if(NOT MIROZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSIVE" "DIR" "LIBS;PROGRAMS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_RECURSIVE)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  endif()
  set(seen)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    if(name IN_LIST seen)
      message(FATAL_ERROR "${prefix}: two test files are named ${name}.cpp (${t})")
    endif()
    list(APPEND seen ${name})
    set(label unit)
    if(name MATCHES "_daemon_test$")
      set(label daemon)
    elseif(name MATCHES "_e2e_test$")
      set(label e2e)
    endif()
    set(exe ${prefix}_${name})
    add_executable(${exe} ${t})
    set_property(GLOBAL APPEND PROPERTY MIROZ_TEST_TARGETS ${exe})
    set(helpers miroz_testhelpers)
    if(miroz_cm IN_LIST ARG_LIBS)
      set(helpers miroz_testhelpers_cm)
    elseif(miroz_coremz IN_LIST ARG_LIBS)
      set(helpers miroz_testhelpers_core)
    endif()
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} ${helpers} ${MIROZ_GTEST_LIBS} Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      MIROZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIROZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # A test the folder names in MIROZ_SERIAL_TESTS keeps the machine to
    # itself: its waits are bounded in time and a loaded machine would
    # make it miss them.
    set(serial FALSE)
    if(name IN_LIST MIROZ_SERIAL_TESTS)
      set(serial TRUE)
    endif()
    # The end-to-end tests' daemons end on a break of the lock order, as
    # every other test does (the Debug default), and write it with the
    # stack that took the lock to a file of the build: a daemon's standard
    # error goes away with the cluster's directory
    # (platform/coremz/runtime/LOCKING.md).
    set(environment)
    if(label STREQUAL "e2e" AND MIROZ_LOCK_ORDER_CHECK)
      set(environment ENVIRONMENT
        "MIROZ_LOCK_ORDER_LOG=${PROJECT_BINARY_DIR}/lock-order-e2e.log")
    endif()
    # Unit tests too: a death test or a supervisor's test runs programs.
    set_property(TARGET ${exe} PROPERTY MIROZ_TEST_SOURCE ${t})
    miroz_test_starts(${exe} ${ARG_PROGRAMS})
    gtest_discover_tests(${exe}
      PROPERTIES LABELS ${label} RUN_SERIAL ${serial} ${environment}
      DISCOVERY_TIMEOUT 120
      TEST_PREFIX "${prefix}.")
  endforeach()
endfunction()

# miroz_test_starts(<test target> <program>...): the test target depends on
# the programs it starts (COMMANDS: every program of commands/). The
# programs of later folders are not made yet, so the dependencies are added
# once the whole project is read.
function(miroz_test_starts exe)
  set_property(TARGET ${exe} APPEND PROPERTY MIROZ_STARTS ${ARGN})
  get_property(known GLOBAL PROPERTY MIROZ_STARTING_TESTS)
  if(NOT known)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL miroz_add_started_programs)
  endif()
  set_property(GLOBAL APPEND PROPERTY MIROZ_STARTING_TESTS ${exe})
endfunction()

# miroz_command_programs(<target>...): programs of commands/ that COMMANDS
# stands for in the tests' PROGRAMS.
function(miroz_command_programs)
  set_property(GLOBAL APPEND PROPERTY MIROZ_COMMAND_PROGRAMS ${ARGN})
endfunction()

# The targets made in dir and the folders below it.
function(miroz_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    miroz_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(miroz_add_started_programs)
  get_property(tests GLOBAL PROPERTY MIROZ_STARTING_TESTS)
  get_property(commands GLOBAL PROPERTY MIROZ_COMMAND_PROGRAMS)
  list(REMOVE_DUPLICATES tests)
  set(manifest)
  set(every_wanted)
  foreach(exe ${tests})
    get_property(wanted TARGET ${exe} PROPERTY MIROZ_STARTS)
    list(TRANSFORM wanted REPLACE "^COMMANDS$" "${commands}")
    list(REMOVE_DUPLICATES wanted)
    list(APPEND every_wanted ${wanted})
    get_property(source TARGET ${exe} PROPERTY MIROZ_TEST_SOURCE)
    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
    list(JOIN wanted " " wanted_text)
    string(APPEND manifest "test ${source} ${wanted_text}\n")
    set(deps)
    foreach(p ${wanted})
      if(TARGET ${p})
        list(APPEND deps ${p})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    if(deps)
      add_dependencies(${exe} ${deps})
    endif()
  endforeach()
  # What the check reads: every program a test may start (the executables
  # that are no test, and the shared libraries, which a test may hand a
  # program to load, by file name), then each test with its folder's list.
  get_property(test_targets GLOBAL PROPERTY MIROZ_TEST_TARGETS)
  miroz_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(programs)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(name ${t} OUTPUT_NAME)
    if(NOT name)
      set(name ${t})
    endif()
    if(type STREQUAL "EXECUTABLE" AND NOT t IN_LIST test_targets)
      string(APPEND programs "program ${t} ${name}\n")
    elseif(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      string(APPEND programs "program ${t} lib${name}.so\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/test-programs.txt "${programs}${manifest}")
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME tests.programs_listed
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-test-programs.py
        ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/test-programs.txt)
    add_test(NAME tests.programs_check_catches_a_missing_program
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-test-programs_test.py)
    set_tests_properties(tests.programs_listed tests.programs_check_catches_a_missing_program
      PROPERTIES LABELS unit)
  endif()
endfunction()

# miroz_folder_benchmarks(<prefix> [DIR <dir>] LIBS ...)
#   One Google Benchmark executable per *_bench.cpp in the folder (or in DIR),
#   built only when MIROZ_BENCHMARKS is on (scripts/sched-bench.sh turns it
#   on in a Release build directory of its own). They are no tests: CTest
#   never runs them and the CI build leaves them out. MIROZ_SOURCE_DIR and
#   MIROZ_BINARY_DIR are defined as for the tests; a benchmark writes only
#   below the binary directory.
option(MIROZ_BENCHMARKS "Build the *_bench.cpp Google Benchmark programs" OFF)

function(miroz_folder_benchmarks prefix)
  if(NOT MIROZ_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  find_package(benchmark REQUIRED)
  file(GLOB benches CONFIGURE_DEPENDS ${ARG_DIR}/*_bench.cpp)
  foreach(b ${benches})
    get_filename_component(name ${b} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${b})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
    if(miroz_cm IN_LIST ARG_LIBS AND TARGET miroz_testhelpers_cm)
      target_link_libraries(${exe} PRIVATE miroz_testhelpers_cm)
    elseif(TARGET miroz_testhelpers_core)
      target_link_libraries(${exe} PRIVATE miroz_testhelpers_core)
    endif()
    target_compile_definitions(${exe} PRIVATE
      MIROZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIROZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
