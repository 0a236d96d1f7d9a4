# Test and benchmark helpers shared by every tests/ folder.
#
#   qb_add_test(NAME name SOURCES ... LIBS ...)
#     A GoogleTest program. Natively every test case is its own CTest test;
#     on Windows the whole program is one CTest test, because each start of
#     Wine costs about a second.
#   qb_add_benchmark(NAME name SOURCES ... LIBS ...)   native only

if(QB_TESTS AND NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

include(GoogleTest)

function(qb_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qb_osfile_faults qb_common gmock gtest_main)
  if(QB_WIN32)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
    set_tests_properties(${T_NAME} PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

if(QB_BENCHMARKS AND QB_POSIX)
  find_package(benchmark QUIET)
endif()

function(qb_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QB_POSIX OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} qb_common benchmark::benchmark_main)
endfunction()
