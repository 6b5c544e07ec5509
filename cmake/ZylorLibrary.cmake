# zylor_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds the folder's sources (every *.cpp but *_test.cpp and *_bench.cpp,
# and but main.cpp) into a static library <name>. Tests (*_test.cpp, here
# and in tests/) form <name>_tests, registered with CTest; benchmarks
# (*_bench.cpp) form <name>_bench, built but never run as tests. Every
# <name>_tests and <name>_bench links the shared test support (testsupport/);
# the target zylor_tests builds every <name>_tests. In the ThreadSanitizer
# build (ZYLOR_TSAN) the tests carry the label "tsan", and those of
# single-threaded code (cmake/SingleThreadTests.cmake) are left out.
include(${CMAKE_CURRENT_LIST_DIR}/SingleThreadTests.cmake)

# zylor_tsan_filter(<list variable>): drops from the list the test sources
# that the ThreadSanitizer build leaves out; elsewhere keeps them all.
function(zylor_tsan_filter var)
  if(NOT ZYLOR_TSAN)
    return()
  endif()
  set(_kept)
  foreach(f IN LISTS ${var})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${f})
    if(NOT _rel IN_LIST ZYLOR_SINGLE_THREAD_TESTS)
      list(APPEND _kept ${f})
    endif()
  endforeach()
  set(${var} ${_kept} PARENT_SCOPE)
endfunction()

function(zylor_library name)
  cmake_parse_arguments(ZL "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  file(GLOB _benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  set(_srcs ${_all})
  foreach(f IN LISTS _tests _benches)
    list(REMOVE_ITEM _srcs ${f})
  endforeach()
  list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  zylor_tsan_filter(_tests)

  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ZL_DEPS})
  else()
    # A folder whose code is still to come: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ZL_DEPS})
  endif()

  if(ZYLOR_TESTS AND _tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ZL_TEST_DEPS} testsupport
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # The time-out only catches a hang: a test of the whole daemon that
    # takes 20 s alone takes five times that when the machine runs twice as
    # many tests as it has processors.
    set(_props TIMEOUT 300)
    if(ZYLOR_TSAN)
      list(APPEND _props LABELS tsan)
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES ${_props})
    if(NOT TARGET zylor_tests)
      add_custom_target(zylor_tests)
    endif()
    add_dependencies(zylor_tests ${name}_tests)
  endif()
  if(ZYLOR_TESTS AND _benches)
    add_executable(${name}_bench ${_benches})
    target_link_libraries(${name}_bench PRIVATE ${name} testsupport benchmark::benchmark
                          benchmark::benchmark_main)
  endif()
endfunction()

# zylor_valgrind_test(<name> <library> <gtest filter> <test sources>...)
#
# Runs the tests of the sources that the filter selects under valgrind, for
# what the sanitizers can't see (reads of uninitialised memory, memory freed
# inside libraries built without them). Only in a build without sanitizers,
# where the sources form a program <name> of their own, so that the stage
# builds no more than it runs; labelled "valgrind", and the target
# zylor_valgrind_tests builds what they run.
function(zylor_valgrind_test name library filter)
  find_program(VALGRIND_PROGRAM valgrind)
  if(NOT ZYLOR_TESTS OR NOT VALGRIND_PROGRAM OR ZYLOR_SANITIZE OR ZYLOR_TSAN)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${library} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name}
           COMMAND ${VALGRIND_PROGRAM} --error-exitcode=1 --leak-check=full -q
                   $<TARGET_FILE:${name}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS valgrind TIMEOUT 600)
  if(NOT TARGET zylor_valgrind_tests)
    add_custom_target(zylor_valgrind_tests)
  endif()
  add_dependencies(zylor_valgrind_tests ${name})
endfunction()
