# Helpers that give every target of the project the same warnings, include
# root and packaging, so each folder's CMakeLists.txt only lists its files.

# Warnings are errors for the project's own code only; system headers
# (GoogleTest, Google Benchmark) are included as system includes.
function(dbcore_compile_options target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Werror
    -Wshadow -Wconversion -Wnon-virtual-dtor -Woverloaded-virtual
    # Source paths in check reports and assertions are recorded relative to
    # the project root, so a report reads the same on every machine.
    "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
  # Clang checks every DBCORE_GUARDED_BY / DBCORE_REQUIRES of
  # core/common/mutex.h; GCC has no such analysis. Clang's -Wconversion also
  # takes in -Wsign-conversion, which GCC's leaves out for C++: both
  # compilers hold the code to the same conversion rules.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Wno-sign-conversion)
  endif()
  # GCC 12 reports false overlaps in optimised std::string concatenation
  # (GCC bug 105329); the warning is trusted again from GCC 13 on.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# dbcore_component(<name> [HEADERS h...] [SOURCES cc...] [DEPENDS target...])
# Declares the library core_<name> with the alias core::<name>; its headers
# are installed under their path from the project root. A component without
# sources yet is an interface library, so consumers can link it already.
function(dbcore_component name)
  cmake_parse_arguments(ARG "" "" "HEADERS;SOURCES;DEPENDS" ${ARGN})
  set(target core_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    set(scope PUBLIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(core::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_compile_features(${target} ${scope} cxx_std_20)
  if(ARG_HEADERS)
    target_sources(${target} ${scope}
      FILE_SET HEADERS BASE_DIRS "${PROJECT_SOURCE_DIR}" FILES ${ARG_HEADERS})
  else()
    target_include_directories(${target} ${scope}
      "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>")
  endif()
  if(ARG_DEPENDS)
    target_link_libraries(${target} ${scope} ${ARG_DEPENDS})
  endif()
  dbcore_compile_options(${target})
  set_property(GLOBAL APPEND PROPERTY DBCORE_COMPONENTS ${target})
endfunction()

# dbcore_library(<name> SOURCES cc... [DEPENDS target...])
# A static library of the project's programs and tests, never installed:
# the include root at the project root, C++20 and the project's warnings,
# and its dependencies passed on to whatever links it.
function(dbcore_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_compile_features(${name} PUBLIC cxx_std_20)
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
  dbcore_compile_options(${name})
endfunction()

# dbcore_test(<name> SOURCES cc... [LIBS target...])
# One GoogleTest binary, its tests registered with CTest when they run (not
# at build time, so a build never runs sanitized binaries).
function(dbcore_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  dbcore_compile_options(${name})
  dbcore_test_precompiled_headers(${name})
  if(NOT DBCORE_CHECK_ONLY)
    # A check-only build's programs are empty files.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# Reading GoogleTest's header and the standard headers every test includes
# took about 3 of the 7 s that GCC spends on a test source at -O0; the test
# targets share one precompiled copy of them instead. GCC only: the clang
# build compiles each source with nothing forced in, so an include a source
# forgot still fails there, and its compile database (which clang-tidy
# reads) names no GCC precompiled header.
option(DBCORE_PRECOMPILED_TEST_HEADERS
  "Share one precompiled copy of the headers every test includes (GCC)" ON)
function(dbcore_test_precompiled_headers target)
  if(NOT DBCORE_PRECOMPILED_TEST_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET dbcore_test_headers)
    add_library(dbcore_test_headers STATIC "${PROJECT_SOURCE_DIR}/cmake/test_headers.cc")
    target_link_libraries(dbcore_test_headers PRIVATE GTest::gtest)
    target_compile_features(dbcore_test_headers PRIVATE cxx_std_20)
    dbcore_compile_options(dbcore_test_headers)
    target_precompile_headers(dbcore_test_headers PRIVATE
      <gtest/gtest.h>
      <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <filesystem> <fstream>
      <functional> <map> <memory> <optional> <random> <sstream> <stdexcept>
      <string> <thread> <unordered_map> <unordered_set> <utility> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM dbcore_test_headers)
endfunction()
