# zelvo_ui_test(NAME SOURCES ... DEPS ...): a GoogleTest binary of the tray
# agent's UI tests. Its tests take the lock of the current user's settings
# key, which they write, so no two of them run at once; any other test that
# writes that key takes the same lock.
set(zelvo_settings_key_lock zelvo_user_settings_key)
function(zelvo_ui_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  zelvo_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES RESOURCE_LOCK ${zelvo_settings_key_lock})
endfunction()
