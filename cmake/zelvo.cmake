# Shared helpers for the module folders.

# zelvo_platforms(unix|windows ...): the first line of a folder that builds on
# the named platforms only; on the others the folder adds nothing.
macro(zelvo_platforms)
  set(_zelvo_platforms ${ARGN})
  if(WIN32)
    set(_zelvo_platform windows)
  else()
    set(_zelvo_platform unix)
  endif()
  if(NOT _zelvo_platform IN_LIST _zelvo_platforms)
    return()
  endif()
endmacro()

set(ZELVO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# clang checks the lock annotations of lib/base/mutex.h.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND ZELVO_WARNINGS -Wthread-safety)
endif()

function(zelvo_warnings target)
  target_compile_options(${target} PRIVATE ${ZELVO_WARNINGS})
  if(ZELVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zelvo_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# The folder's include root is the repository top: headers are included as
# "lib/secsh/wire/wire.h".
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zelvo_warnings(${name})
endfunction()

# zelvo_program(NAME SOURCES ... [DEPS ...])
function(zelvo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  zelvo_warnings(${name})
endfunction()

# zelvo_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary for a folder.
# In the fuzz build the binary is still declared, so that folders may refer to
# it, but it is neither built by default nor run.
# RESOURCE_LOCK: a resource that the binary's tests share with other tests
# (ctest runs no two tests of one resource at once).
# LABELS: ctest labels of the binary's tests (ctest -L picks them); the target
# LABEL-tests builds every binary of a label, with what its tests start.
function(zelvo_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;WINDOWS_SKIP;LABELS" ${ARGN})
  if(ZELVO_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ZELVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  zelvo_warnings(${name})
  if(ZELVO_FUZZ)
    return()
  endif()
  # Under Wine a test binary needs seconds to start, more on a busy machine.
  # WINDOWS_SKIP: tests that need Unix peers (ssh-keygen, openssl, TZ rules).
  set(filter)
  if(WIN32 AND ARG_WINDOWS_SKIP)
    list(JOIN ARG_WINDOWS_SKIP ":" skipped)
    set(filter TEST_FILTER "-${skipped}")
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
    foreach(label IN LISTS ARG_LABELS)
      if(NOT TARGET ${label}-tests)
        add_custom_target(${label}-tests)
      endif()
      add_dependencies(${label}-tests ${name})
    endforeach()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ENVIRONMENT "ZELVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${lock} ${labels})
endfunction()

# zelvo_fuzz_target(NAME SOURCES ... DEPS ... CORPUS dir)
# Sources and seeds live in the module's fuzz/ folder, the seeds in
# fuzz/corpus/<NAME without _fuzz>. With the fuzz preset: a libFuzzer binary.
# Otherwise: the same entry point linked with a driver that replays every file
# of the seed corpus, run by ctest. <build>/fuzz/NAME.corpus names the seed
# folder for scripts/fuzz.
function(zelvo_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  # The corpora are replayed by the Unix build; under Wine they would only cost time.
  if(WIN32)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  zelvo_warnings(${name})
  # One place for every fuzz binary, so scripts/fuzz finds them by name.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${ARG_CORPUS}\n")
  if(ZELVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    add_test(NAME ${name}_corpus COMMAND ${name} ${ARG_CORPUS})
  endif()
endfunction()

# zelvo_module(NAME [DEPS ...] [TEST_DEPS ...] [WINDOWS_TESTS ...]): a folder
# whose library is every .cpp beside this CMakeLists.txt and whose test binary
# is every *_test.cpp. WINDOWS_TESTS, when given, names the test files that the
# Windows build runs (the others need Unix peers such as the fake server).
# RESOURCE_LOCK and LABELS are passed to zelvo_test.
function(zelvo_module name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE;WINDOWS_TESTS;WINDOWS_SKIP;LABELS"
    ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  # Platform files: *_posix.cpp builds on Unix only, *_win32.cpp on Windows only.
  if(WIN32)
    set(other_platform "_posix(_test)?\\.cpp$")
  else()
    set(other_platform "_win32(_test)?\\.cpp$")
  endif()
  list(FILTER srcs EXCLUDE REGEX "${other_platform}")
  list(FILTER tests EXCLUDE REGEX "${other_platform}")
  if(WIN32 AND ARG_WINDOWS_TESTS)
    list(TRANSFORM ARG_WINDOWS_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    zelvo_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
    if(tests)
      zelvo_test(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS} WINDOWS_SKIP ${ARG_WINDOWS_SKIP}
        RESOURCE_LOCK ${ARG_RESOURCE_LOCK} LABELS ${ARG_LABELS})
    endif()
  endif()
endfunction()
