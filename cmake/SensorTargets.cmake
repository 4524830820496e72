# sensor_area(<name> DIRS <dir>... [DEPS ...])
# One static library per area of the code, built from every .cpp in the
# listed folders (relative to the calling CMakeLists). Dropping a file into
# the folder is enough to build it; an area without sources still links.
function(sensor_area name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS A_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_area.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// keeps an area without sources linkable\n")
  endif()
  add_library(${name} STATIC ${sources} "${stub}")
  foreach(dir IN LISTS A_DIRS)
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endforeach()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY SENSOR_AREAS ${name})
  # The folders it is built from, for the check of which areas may link which
  # (tests/layers).
  set(area_dirs "")
  foreach(dir IN LISTS A_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE absolute)
    list(APPEND area_dirs "${absolute}")
  endforeach()
  set_property(TARGET ${name} PROPERTY SENSOR_AREA_DIRS ${area_dirs})
endfunction()

# Every test finds the build that made it, whatever its folder is called (the
# virtual dongles load the firmware library from it): each add_test and
# gtest_discover_tests passes these among its properties. A property of its
# own, so that a test's ENVIRONMENT stays free for its own variables.
set(SENSOR_TEST_BUILD_ENV ENVIRONMENT_MODIFICATION "SENSOR_BUILD_DIR=set:${PROJECT_BINARY_DIR}")

# The headers every test program parses first: gtest and the common standard
# headers, precompiled.
set(SENSOR_TEST_PCH_HEADERS <gtest/gtest.h> <atomic> <chrono> <condition_variable> <filesystem>
  <functional> <future> <map> <memory> <mutex> <string> <thread> <vector>)

# Compile options every test program shares; the precompiled header is made
# with them, so that each test program can use it.
function(sensor_test_options name)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(${name} PRIVATE -O0)
  if(SENSOR_UNITY_TESTS)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# sensor_test_pch()
# Makes the one precompiled header the test programs share. Each program
# making its own put a hundred megabytes or more per program on the disk,
# most of a build's size. Its carrier is a program too, so that the header
# is made for the same kind of code (-fPIE) as the programs that use it.
function(sensor_test_pch)
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/sensor_test_pch.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// carries the test programs' precompiled header\nint main() { return 0; }\n")
  endif()
  add_executable(sensor_test_pch "${stub}")
  sensor_test_options(sensor_test_pch)
  target_precompile_headers(sensor_test_pch PRIVATE ${SENSOR_TEST_PCH_HEADERS})
endfunction()

# sensor_test(<name> LABELS ... DEPS ... [TIMEOUT s] [SOURCES ...] [OWN_PCH])
# A GoogleTest executable registered with ctest; by default it is built from
# every .cpp beside the calling CMakeLists. Each test carries LABELS.
# OWN_PCH: the program is compiled with options of its own that the shared
# precompiled header was not made with, so it makes its own.
function(sensor_test name)
  cmake_parse_arguments(T "OWN_PCH" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(NOT T_SOURCES)
    message(STATUS "${name}: no test sources yet")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  # Test code is built for compile speed, which is most of a fresh build's
  # time: the code under test keeps the build's optimisation, the tests
  # themselves run unoptimised, and gtest with the common standard headers
  # is parsed once per build instead of once per file.
  sensor_test_options(${name})
  # Each test program compiles as one unity source, so the project headers
  # its files share are parsed once (CI builds the tests three times).
  # (A fixture in a file's anonymous namespace is no header's concern there.)
  if(SENSOR_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(T_OWN_PCH OR NOT TARGET sensor_test_pch)
    target_precompile_headers(${name} PRIVATE ${SENSOR_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM sensor_test_pch)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${SENSOR_TEST_BUILD_ENV}
    DISCOVERY_TIMEOUT 60)
endfunction()

# add_subdirectory for every child folder that has a CMakeLists.txt.
function(sensor_add_children)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# sensor_fuzzer(<name> SOURCES ... [DEPS ...])
# A libFuzzer harness with the sanitizers it runs under; only a clang build
# with SENSOR_BUILD_FUZZ=ON (scripts/fuzz.sh) makes them.
function(sensor_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(flags -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_compile_options(${name} PRIVATE ${flags})
  target_link_options(${name} PRIVATE ${flags})
endfunction()
