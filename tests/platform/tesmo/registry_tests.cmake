# The settings store, through the library's exported classes only: values and
# keys, the file a person edits, permissions, and several writer processes at
# once (concurrent writers, writers killed mid-write).
pylo_test_program(registry_tests
  ${CMAKE_CURRENT_LIST_DIR}/ERegValueTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ERegKeyTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsFileFormatTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsProcessesTest.cpp)
target_link_libraries(registry_tests PRIVATE pylo::tesmo pylo::foundation)
