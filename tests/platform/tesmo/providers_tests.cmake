# The installed mail providers, through the library's exported classes: the
# providers files, the built-in "Local mail", URLs and locators.
pylo_test_program(providers_tests
  ${CMAKE_CURRENT_LIST_DIR}/MailUrlTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProviderLocatorTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EMapiSettingTest.cpp)
target_link_libraries(providers_tests PRIVATE pylo::tesmo pylo::foundation)
target_compile_definitions(providers_tests PRIVATE
  PYLO_PROVIDER_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/providers")
