# Shared build settings and the helper that declares a component.

# The default build type, Check, is what the tests run on: no optimisation and line tables only,
# which costs a fraction of the compile time of an optimised build with full debug info.
# Benchmarks build Release, the sanitizer run RelWithDebInfo.
set(CMAKE_CXX_FLAGS_CHECK "-O0 -g1" CACHE STRING "Flags of the Check build type")
set(CMAKE_EXE_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_STATIC_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS_CHECK "" CACHE STRING "")
mark_as_advanced(CMAKE_CXX_FLAGS_CHECK CMAKE_EXE_LINKER_FLAGS_CHECK CMAKE_STATIC_LINKER_FLAGS_CHECK
                 CMAKE_SHARED_LINKER_FLAGS_CHECK CMAKE_MODULE_LINKER_FLAGS_CHECK)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Check CACHE STRING "" FORCE)
endif()

# Sources compile in batches of four (one compiler run each): most of a source's compile time goes
# to the standard and library headers and the templates they instantiate, which a batch pays once.
# -DVELMORA_UNITY=OFF compiles file by file, for the quickest rebuild after editing one source.
# A batch is one translation unit, so names private to a source (anonymous namespaces, statics)
# must be unique within its component. Test sources still compile one by one.
option(VELMORA_UNITY "Compile library sources in batches" ON)
option(VELMORA_UNITY_TESTS "Compile test sources in batches too" OFF)
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ${VELMORA_UNITY})
endif()
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 4)
endif()

find_program(VELMORA_CCACHE ccache)
if(VELMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${VELMORA_CCACHE})
endif()

find_program(VELMORA_MOLD mold)
if(VELMORA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# One precompiled gtest/gmock header for every test target, built once (velmora_test_pch, called
# at the top level) and reused by each test target (velmora_use_test_pch): their sources compile
# with the same flags as its owner.
function(velmora_test_pch)
  set(src ${PROJECT_BINARY_DIR}/velmora_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Owner of the shared precompiled test header.\n")
  add_library(velmora_test_pch OBJECT ${src})
  target_include_directories(velmora_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(velmora_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(velmora_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <string> <vector>)
endfunction()

function(velmora_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
endfunction()

# velmora_component(<target>
#   SOURCES a.cpp b.cpp        library sources (may be empty for header-only)
#   DEPS other_target ...      public link dependencies
#   PRIVATE_DEPS ...           private link dependencies
#   TESTS a_test.cpp ...       GoogleTest sources, built into <target>_tests
#   TEST_DEPS ...              extra libraries for the test binary)
function(velmora_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(C_SOURCES)
    add_library(${name} STATIC ${C_SOURCES})
    if(CMAKE_UNITY_BUILD)
      # In a batch every source but the first counts as a header, so GCC flags private types
      # used by templates that the batch instantiates; there is nothing wrong with them.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()
  if(C_TESTS AND VELMORA_TESTS)
    add_executable(${name}_tests ${C_TESTS})
    set_target_properties(${name}_tests PROPERTIES UNITY_BUILD ${VELMORA_UNITY_TESTS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} velmora_testing GTest::gmock GTest::gtest_main)
    velmora_use_test_pch(${name}_tests)
    add_test(NAME ${name} COMMAND ${name}_tests --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# velmora_glob_component(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# Every .cpp below the calling directory is a source, every *_test.cpp a test, every *_testing.cpp
# shared test code built into the test binary.
function(velmora_glob_component name)
  cmake_parse_arguments(C "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(srcs)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_test(ing)?\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_(fuzz|bench)\\.cpp$")
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  velmora_component(${name} SOURCES ${srcs} DEPS ${C_DEPS} PRIVATE_DEPS ${C_PRIVATE_DEPS}
                    TESTS ${tests} TEST_DEPS ${C_TEST_DEPS})
endfunction()
