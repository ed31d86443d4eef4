# Shared build settings and the helper that declares a component.

# The default build type, Check, is what the tests run on: line tables only, and -Og, which costs a
# fraction of the compile time of an optimised build with full debug info and 8 % less than -O0:
# its early inlining folds away the small inline functions that -O0 emits into every object. The
# maybe-uninitialized warning never fired at -O0; at -Og it only reports a false positive in
# std::stop_source's constructor.
# Benchmarks build Release, the sanitizer run RelWithDebInfo.
# CMake enters an empty flags entry for a build type it does not know when one is named on the
# command line (-DCMAKE_BUILD_TYPE=Check), so an empty entry is filled too.
if(NOT CMAKE_CXX_FLAGS_CHECK)
  set(CMAKE_CXX_FLAGS_CHECK "-Og -g1 -Wno-maybe-uninitialized"
      CACHE STRING "Flags of the Check build type" FORCE)
endif()
set(CMAKE_EXE_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_STATIC_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS_CHECK "" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS_CHECK "" CACHE STRING "")
mark_as_advanced(CMAKE_CXX_FLAGS_CHECK CMAKE_EXE_LINKER_FLAGS_CHECK CMAKE_STATIC_LINKER_FLAGS_CHECK
                 CMAKE_SHARED_LINKER_FLAGS_CHECK CMAKE_MODULE_LINKER_FLAGS_CHECK)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Check CACHE STRING "" FORCE)
endif()

# Sources compile in batches, each batch one compiler run: much of a source's compile time goes to
# the standard and library headers and the templates they instantiate, which a batch pays once. A
# target's sources, in path order, are cut into the fewest batches of at most VELMORA_BATCH_SIZE,
# as even as can be. -DVELMORA_UNITY=OFF compiles file by file, for the quickest rebuild after
# editing one source. A library batch is one translation unit, so names private to a source
# (anonymous namespaces, statics) must be unique within its batch; cmake/batch_names.py fails the
# build where two private functions of one name would meet there as overloads. Test sources are
# copied with their anonymous namespaces renamed per file (see velmora_test_batches), so they need
# no such care.
option(VELMORA_UNITY "Compile library sources in batches" ON)
option(VELMORA_TEST_BATCHES "Compile test sources in batches too" ${VELMORA_UNITY})
# 24 where 8 was: a cold build took about a quarter less CPU time, at the cost of a longer
# rebuild after editing one source (-DVELMORA_UNITY=OFF builds file by file). 36 where 24 was: 3 %
# less again, as the runtime, the command line, the core and the memory store each compile in one
# batch fewer. Components whose batches of 24 already take 25-35 CPU-s keep 24.
set(VELMORA_BATCH_SIZE 36 CACHE STRING "Most sources in one batch")
# CMake's own unity build (CMAKE_UNITY_BUILD) names its sources by absolute paths, which no other
# checkout shares in ccache; only the benchmarks (an optimised build of their own) use it.
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 4)
endif()
# What each batch holds, for cmake/batch_names.py and scripts/build-profile:
# <object> <target> <source> ...
set(VELMORA_BATCH_MANIFEST ${PROJECT_BINARY_DIR}/velmora_batches.txt)
file(WRITE ${VELMORA_BATCH_MANIFEST} "")
set_property(GLOBAL PROPERTY VELMORA_BATCHED_SOURCES)

# Every compile step notes its CPU time (cmake/timed-compile), through ccache where there is one.
find_program(VELMORA_CCACHE ccache)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/timed-compile)
  if(VELMORA_CCACHE)
    list(APPEND CMAKE_CXX_COMPILER_LAUNCHER ${VELMORA_CCACHE})
  endif()
endif()

find_program(VELMORA_MOLD mold)
if(VELMORA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
# Asio keeps a thread's freed coroutine frames for the next ones; its default of two is fewer than
# a streamed read nests, so most frames of each read went back to the heap and came again.
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Known false positives of GCC 12. It flags every member that a designated initializer leaves out
  # and that has no default member initializer, though such a member is value-initialized (an
  # empty string, a zero), and records here are built by naming only what differs. And once
  # optimisation inlines the frame allocation of Asio's coroutines, it takes the frame's own
  # operator delete, which hands the memory back to the allocator that gave it, for a mismatch
  # with the aligned_alloc inside the frame's operator new.
  add_compile_options(-Wno-missing-field-initializers -Wno-mismatched-new-delete)
  # Optimised, its flow analysis reports the string in a disengaged std::optional, moved or
  # destroyed, as maybe uninitialized (the Check type's flags turn it off already). It also sees
  # lengths in std::string's copies that cannot occur and reports them as overflowing,
  # overreading, out of bounds or overlapping: at -O3, and at -O2 under ThreadSanitizer. At -O3
  # it follows the error side of a std::expected that holds its value and reports the error's
  # string as freed though never allocated.
  add_compile_options($<$<NOT:$<CONFIG:Check>>:-Wno-maybe-uninitialized>
                      "$<$<CONFIG:Release,RelWithDebInfo>:-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-array-bounds;-Wno-restrict;-Wno-free-nonheap-object>")
  # Warnings fail every build, CI's (.ci/run builds with scripts/build) and a checkout's alike, so
  # that the build stays free of them and all builds share one command line, and so ccache's
  # entries. -DVELMORA_WERROR=OFF keeps them warnings while you work. Clang (the fuzz build) has
  # warnings of its own, which stay warnings.
  if(VELMORA_WERROR)
    add_compile_options(-Werror)
  endif()
endif()
# GCC collects its heap from 128 MB on: most compiler runs here pass that and collect again and
# again, which cost 2 % of the build. From 512 MB on, most runs never collect; the largest
# grows to some 750 MB.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()

# ThreadSanitizer does not model std::atomic_thread_fence, which Asio's handler completion uses
# (std_fenced_block); GCC warns at every use (-Wtsan), and cmake/tsan.supp names what it misreads.
if(VELMORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  # The suppressions are built into every program as well as named by TSAN_OPTIONS: a test that
  # starts the program with an environment of its own would otherwise run it without them.
  file(READ ${CMAKE_CURRENT_LIST_DIR}/tsan.supp VELMORA_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tsan.supp)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp.in ${CMAKE_BINARY_DIR}/tsan_defaults.cpp @ONLY)
  add_library(velmora_tsan_defaults OBJECT ${CMAKE_BINARY_DIR}/tsan_defaults.cpp)
  link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:velmora_tsan_defaults>)
elseif(VELMORA_SANITIZE)
  # An undefined-behaviour report stops the program, as an address error does, so that it fails
  # the test it came from rather than scrolling past in its output. GCC's `undefined` leaves out a
  # float converted to an integer that cannot hold it and a float divided by zero, and
  # -fno-sanitize-recover=undefined does not reach them, so both are named twice. Nothing in the
  # tree divides by a float zero on purpose (x / 0.0 for an infinity), which the second would stop.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow,float-divide-by-zero
                      -fno-sanitize-recover=undefined,float-cast-overflow,float-divide-by-zero -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz build (clang) instruments every source alike, so the precompiled headers carry the
# same sanitizer features as the batches that load them; the fuzz targets add libFuzzer's main.
# Clang's `undefined` holds the float cast check already; it is named as in the GCC build.
if(VELMORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined,float-cast-overflow
                      -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# A fuzz target of the fuzz build: its source and the libraries it reads through
# (scripts/fuzz NAME runs it). Other builds make none.
function(velmora_fuzz_target name source)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined,float-cast-overflow)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# The standard headers that most sources include, precompiled once for all library batches
# (velmora_lib_pch) and once, with gtest, for all test batches (velmora_test_pch): parsing them is
# a tenth or more of what each batch costs. Only the standard library and Asio's coroutine type go
# in: a project header in a precompiled header would rebuild everything whenever it changes. The
# coroutine type (async/awaitable.h) is in two batches of three and costs each ~0.5 s to parse,
# against ~0.1 s more to load for the batches without it.
set(VELMORA_PCH_STD <string> <string_view> <optional> <expected> <variant> <vector> <array> <map>
    <set> <deque> <memory> <functional> <utility> <algorithm> <limits> <filesystem> <fstream>
    <sstream> <chrono> <mutex> <condition_variable> <thread> <atomic> <system_error> <stdexcept>
    <cstdint> <cstddef> <cstdio> <cstdlib> <cstring> <boost/asio/awaitable.hpp>)

function(velmora_lib_pch)
  set(src ${PROJECT_BINARY_DIR}/velmora_lib_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Owner of the shared precompiled library header.\n")
  add_library(velmora_lib_pch OBJECT ${src})
  target_precompile_headers(velmora_lib_pch PRIVATE ${VELMORA_PCH_STD})
  target_compile_options(velmora_lib_pch PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Test targets reuse the precompiled header of velmora_test_pch (velmora_use_test_pch): their
# sources compile with the same flags as its owner. gmock stays out: few tests use it, and a
# smaller header loads faster. In the Check build test code has no line tables: a failure names
# its place through the test macros, and the line tables cost 4 % of a test batch's compile time.
function(velmora_test_pch)
  set(src ${PROJECT_BINARY_DIR}/velmora_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "// Owner of the shared precompiled test header.\n")
  add_library(velmora_test_pch OBJECT ${src})
  target_include_directories(velmora_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(velmora_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(velmora_test_pch PRIVATE <gtest/gtest.h> ${VELMORA_PCH_STD})
  target_compile_options(velmora_test_pch PRIVATE $<$<CONFIG:Check>:-g0>)
  if(VELMORA_TEST_BATCHES)
    target_compile_options(velmora_test_pch PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(velmora_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Check>:-g0>)
endfunction()

# Puts `src` (`rel` from its batch folder) in the lists of its VELMORA_BATCH_GROUP, when it has one:
# such sources compile in batches of their group only, so that sources sharing a heavy library
# header pay for it once and the other batches not at all. A macro, to fill the caller's lists.
macro(velmora_group_source src rel)
  get_source_file_property(grouped ${src} VELMORA_BATCH_GROUP)
  if(grouped)
    list(APPEND groups ${grouped})
    list(APPEND group_${grouped}_sources ${src})
    list(APPEND group_${grouped}_includes ${rel})
  endif()
endmacro()

# Test sources compile in batches too, each batch one compiler run that includes a copy of each of its sources (cmake/test_batch.py). The copy names the source's
# anonymous namespace after the file, so the private helpers of one test source never meet those
# of another, and refuses the few file-scope constructs that would still leak (the build stops
# with the place). Shared test code (*_testing.cpp), whose exported functions use its private
# helpers from outside their namespace, compiles in batches of its own, as library sources do (names
# private to one must be unique among the component's shared test code); a source with
# SKIP_UNITY_BUILD_INCLUSION set compiles alone. Paths in the
# generated files are relative (to the batch, and to the build folder for the copy's file name), so
# that ccache serves the same batch to another checkout of the tree.
# Sets <out> to the sources to build into <target>.
find_program(VELMORA_PYTHON NAMES python3 HINTS /usr/bin)
function(velmora_test_batches target out)
  if(NOT VELMORA_TEST_BATCHES)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(alone)
  set(originals)
  set(copies)
  set(includes)
  set(args)
  set(shared)
  set(shared_includes)
  set(groups)
  set(ungrouped)
  foreach(src ${ARGN})
    get_filename_component(src ${src} ABSOLUTE)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${src})
      continue()
    endif()
    if(src MATCHES "_testing\\.cpp$")
      file(RELATIVE_PATH rel ${dir}_shared ${src})
      list(APPEND shared ${src})
      list(APPEND shared_includes ${rel})
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(MAKE_C_IDENTIFIER "velmora_tu_${rel}" ns)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    file(RELATIVE_PATH shown ${PROJECT_BINARY_DIR} ${src})
    list(APPEND originals ${src})
    list(APPEND copies ${dir}/${rel})
    list(APPEND args ${src} ${dir}/${rel} ${ns} ${shown})
    velmora_group_source(${src} ${rel})
    if(grouped)
      continue()
    endif()
    list(APPEND ungrouped ${src})
    list(APPEND includes ${rel})
  endforeach()
  if(shared)
    velmora_pack_batches(${target} ${dir}_shared shared_batches "${shared}" "${shared_includes}")
    set_source_files_properties(${shared} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND alone ${shared_batches} ${shared})
  endif()
  if(NOT copies)
    set(${out} ${alone} PARENT_SCOPE)
    return()
  endif()
  add_custom_command(OUTPUT ${copies}
                     COMMAND ${VELMORA_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/test_batch.py ${args}
                     DEPENDS ${originals} ${PROJECT_SOURCE_DIR}/cmake/test_batch.py
                     COMMENT "Preparing the test batches of ${target}" VERBATIM)
  set_source_files_properties(${copies} PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  set(batches)
  if(ungrouped)
    velmora_pack_batches(${target} ${dir} batches "${ungrouped}" "${includes}")
  endif()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    velmora_pack_batches(${target} ${dir} group_batches "${group_${group}_sources}" "${group_${group}_includes}")
    list(APPEND batches ${group_batches})
  endforeach()
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set(${out} ${alone} ${batches} ${copies} PARENT_SCOPE)
endfunction()

# Names a source in the batch manifest: its path in the tree, or for a generated one its path in
# the build folder after "+build/".
function(velmora_source_key src out)
  string(FIND "${src}" "${PROJECT_BINARY_DIR}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH key ${PROJECT_BINARY_DIR} ${src})
    set(key "+build/${key}")
  else()
    file(RELATIVE_PATH key ${PROJECT_SOURCE_DIR} ${src})
  endif()
  set(${out} ${key} PARENT_SCOPE)
endfunction()

# Writes the batch files of <target> into <dir> and sets <out> to them. <includes> are the
# include lines (relative to <dir>) for <sources>; both are taken in path order. Batch files only
# change when their text does.
function(velmora_pack_batches target dir out sources includes)
  set(pairs)
  foreach(src inc IN ZIP_LISTS sources includes)
    list(APPEND pairs "${src}|${inc}")
  endforeach()
  list(SORT pairs)
  list(LENGTH pairs n)
  math(EXPR runs "(${n} + ${VELMORA_BATCH_SIZE} - 1) / ${VELMORA_BATCH_SIZE}")
  set(batches)
  set(from 0)
  foreach(r RANGE 1 ${runs})
    # The first (n mod runs) batches take one source more than the rest.
    math(EXPR size "${n} / ${runs}")
    math(EXPR longer "${n} % ${runs}")
    if(r LESS_EQUAL longer)
      math(EXPR size "${size} + 1")
    endif()
    math(EXPR to "${from} + ${size} - 1")
    set(text)
    set(keys)
    foreach(k RANGE ${from} ${to})
      list(GET pairs ${k} pair)
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 src)
      list(GET pair 1 inc)
      string(APPEND text "#include \"${inc}\"\n")
      velmora_source_key(${src} key)
      list(APPEND keys ${key})
    endforeach()
    velmora_write_batch(${target} ${dir} batches "${text}" "${keys}")
    math(EXPR from "${to} + 1")
  endforeach()
  set(tree ${sources})
  list(FILTER tree EXCLUDE REGEX "^${PROJECT_BINARY_DIR}/")
  set_property(GLOBAL APPEND PROPERTY VELMORA_BATCHED_SOURCES ${tree})
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# A batch is named after its first source, so that it keeps its name (and its object, for ninja
# and ccache) when another batch of its target changes.
function(velmora_write_batch target dir list text keys)
  list(GET keys 0 first)
  string(MAKE_C_IDENTIFIER "${first}" name)
  set(batch ${dir}/batch_${name}.cpp)
  file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated: one batch of ${target}.\n${text}")
  file(RELATIVE_PATH object ${PROJECT_BINARY_DIR}
       ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_BINARY_DIR} ${batch})
  string(REPLACE ";" " " shown "${keys}")
  file(APPEND ${VELMORA_BATCH_MANIFEST} "${object}/${rel}.o ${target} ${shown}\n")
  set(${list} ${${list}} ${batch} PARENT_SCOPE)
endfunction()

# Fails the build where two private functions of one name, from two sources of one batch, would
# meet as overloads. Called once, after every component.
function(velmora_check_batch_names)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  get_property(sources GLOBAL PROPERTY VELMORA_BATCHED_SOURCES)
  set(stamp ${PROJECT_BINARY_DIR}/velmora_batch_names.stamp)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${VELMORA_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/batch_names.py
                             ${VELMORA_BATCH_MANIFEST} ${PROJECT_SOURCE_DIR}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${sources} ${VELMORA_BATCH_MANIFEST} ${PROJECT_SOURCE_DIR}/cmake/batch_names.py
                     COMMENT "Checking the private names of the batches" VERBATIM)
  add_custom_target(velmora_batch_names ALL DEPENDS ${stamp})
endfunction()

# Library sources compile in batches (velmora_pack_batches) that include them by paths relative to
# the batch, so that ccache, whose base_dir makes the command line relative, serves a batch built
# in one checkout of the tree to another. The batches are written at the end of the calling
# folder, so that a source's SKIP_UNITY_BUILD_INCLUSION (it then compiles alone) may be set after
# this call.
function(velmora_batch_sources target)
  get_target_property(pch ${target} VELMORA_LIB_PCH)
  if(NOT pch)
    set_property(TARGET ${target} PROPERTY VELMORA_LIB_PCH ON)
    target_precompile_headers(${target} REUSE_FROM velmora_lib_pch)
  endif()
  if(NOT VELMORA_UNITY)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  set(srcs)
  foreach(src ${ARGN})
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND srcs ${src})
  endforeach()
  get_target_property(pending ${target} VELMORA_BATCH_SOURCES)
  set_property(TARGET ${target} APPEND PROPERTY VELMORA_BATCH_SOURCES ${srcs})
  if(NOT pending)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL velmora_write_library_batches [[${target}]])")
  endif()
  # In a batch every source but the first counts as a header, so GCC flags private types used by
  # templates that the batch instantiates; there is nothing wrong with them.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(velmora_write_library_batches target)
  get_target_property(srcs ${target} VELMORA_BATCH_SOURCES)
  get_target_property(size ${target} VELMORA_BATCH_SIZE)
  if(size)
    set(VELMORA_BATCH_SIZE ${size})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
  set(alone)
  set(originals)
  set(includes)
  set(groups)
  foreach(src ${srcs})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND alone ${src})
      continue()
    endif()
    file(RELATIVE_PATH rel ${dir} ${src})
    velmora_group_source(${src} ${rel})
    if(grouped)
      continue()
    endif()
    list(APPEND originals ${src})
    list(APPEND includes ${rel})
  endforeach()
  set(batches)
  if(originals)
    velmora_pack_batches(${target} ${dir} batches "${originals}" "${includes}")
    set_source_files_properties(${originals} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    velmora_pack_batches(${target} ${dir} group_batches "${group_${group}_sources}" "${group_${group}_includes}")
    set_source_files_properties(${group_${group}_sources} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND batches ${group_batches})
    list(APPEND originals ${group_${group}_sources})
  endforeach()
  target_sources(${target} PRIVATE ${alone} ${batches} ${originals})
endfunction()

# velmora_component(<target>
#   SOURCES a.cpp b.cpp        library sources (may be empty for header-only)
#   DEPS other_target ...      public link dependencies
#   PRIVATE_DEPS ...           private link dependencies
#   TESTS a_test.cpp ...       GoogleTest sources, built into <target>_tests
#   TEST_DEPS ...              extra libraries for the test binary
#   TEST_SHARDS n              run the tests as n ctest entries, see velmora_add_gtest
#   TEST_COST s                about how many seconds one entry takes, see velmora_add_gtest
#   TEST_BATCH_SIZE n          most test sources in one batch, for tests heavier than most
#   BATCH_SIZE n               most library sources in one batch, for sources heavier than most)
function(velmora_component name)
  cmake_parse_arguments(C "" "TEST_SHARDS;TEST_COST;TEST_BATCH_SIZE;BATCH_SIZE" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(C_SOURCES)
    add_library(${name} STATIC)
    if(C_BATCH_SIZE)
      set_property(TARGET ${name} PROPERTY VELMORA_BATCH_SIZE ${C_BATCH_SIZE})
    endif()
    velmora_batch_sources(${name} ${C_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()
  if(C_TESTS AND VELMORA_TESTS)
    add_executable(${name}_tests)
    if(C_TEST_BATCH_SIZE)
      set(VELMORA_BATCH_SIZE ${C_TEST_BATCH_SIZE})
    endif()
    velmora_test_batches(${name}_tests test_srcs ${C_TESTS})
    target_sources(${name}_tests PRIVATE ${test_srcs})
    target_link_libraries(${name}_tests PRIVATE ${name} ${C_TEST_DEPS} testing GTest::gmock GTest::gtest_main)
    velmora_use_test_pch(${name}_tests)
    velmora_add_gtest(${name} ${name}_tests SHARDS ${C_TEST_SHARDS} COST ${C_TEST_COST})
    set(${name}_TESTS ${${name}_TESTS} PARENT_SCOPE)
  endif()
endfunction()

# Adds the GoogleTest binary <exe> to ctest as <name>, or as <name>.1 ... <name>.<n> that each run
# a share of its tests (gtest's sharding). Most of the time of the longer suites goes to waits the
# behaviour prescribes (poll intervals, timeouts), so their shares can run side by side even on
# few cores. COST, about the seconds one entry takes, makes ctest start the longest entries first
# where it has no timings of its own yet (a fresh clone): a long entry started last sets the
# suite's wall time. The names of the entries go to <name>_TESTS in the caller's scope.
# A sanitizer runs the tests several times slower: their entries get longer.
if(VELMORA_SANITIZE)
  set(VELMORA_TEST_TIMEOUT 1800)
else()
  set(VELMORA_TEST_TIMEOUT 600)
endif()
function(velmora_add_gtest name exe)
  cmake_parse_arguments(G "" "SHARDS;COST" "" ${ARGN})
  if(NOT G_SHARDS OR G_SHARDS LESS 2)
    set(G_SHARDS 1)
  endif()
  set(names)
  foreach(n RANGE 1 ${G_SHARDS})
    set(test ${name}.${n})
    math(EXPR index "${n} - 1")
    set(env "GTEST_TOTAL_SHARDS=${G_SHARDS};GTEST_SHARD_INDEX=${index}")
    if(G_SHARDS EQUAL 1)
      set(test ${name})
      set(env "")
    endif()
    add_test(NAME ${test} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${VELMORA_TEST_TIMEOUT} ENVIRONMENT "${env}")
    if(G_COST)
      set_tests_properties(${test} PROPERTIES COST ${G_COST})
    endif()
    list(APPEND names ${test})
  endforeach()
  set(${name}_TESTS ${names} PARENT_SCOPE)
endfunction()

# velmora_glob_component(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_SOURCES ...])
# Every .cpp below the calling directory is a source, every *_test.cpp a test, every *_testing.cpp
# shared test code built into the test binary; a sub-folder with a CMakeLists.txt of its own is a
# component of its own, and its sources are not this one's. TEST_SOURCES adds shared test code
# from elsewhere (a parent component's *_testing.cpp) to the test binary.
function(velmora_glob_component name)
  cmake_parse_arguments(C "" "TEST_SHARDS;TEST_COST;TEST_BATCH_SIZE;BATCH_SIZE" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${own_lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" sub "${sub}")
    list(FILTER all EXCLUDE REGEX "^${sub}/")
  endforeach()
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
  if(tests)
    list(APPEND tests ${C_TEST_SOURCES})
  endif()
  velmora_component(${name} SOURCES ${srcs} DEPS ${C_DEPS} PRIVATE_DEPS ${C_PRIVATE_DEPS}
                    TESTS ${tests} TEST_DEPS ${C_TEST_DEPS} TEST_SHARDS ${C_TEST_SHARDS} TEST_COST ${C_TEST_COST}
                    TEST_BATCH_SIZE ${C_TEST_BATCH_SIZE} BATCH_SIZE ${C_BATCH_SIZE})
  set(${name}_TESTS ${${name}_TESTS} PARENT_SCOPE)
endfunction()
