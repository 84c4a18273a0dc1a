# DataProtection and its key file. The layout test seals and opens by hand
# with libsodium, so the program links it too.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
pylo_test_program(protection_tests
  ${CMAKE_CURRENT_LIST_DIR}/DataProtectionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeyFileTest.cpp)
target_link_libraries(protection_tests PRIVATE pylo::tesmo pylo::foundation PkgConfig::LIBSODIUM)
