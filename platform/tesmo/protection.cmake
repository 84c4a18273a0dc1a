# The protection of stored secrets: DataProtection and the per-user key file,
# on libsodium's secretbox.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
target_sources(tesmo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataProtection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeyFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecretBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sodium.cpp)
target_link_libraries(tesmo PRIVATE PkgConfig::LIBSODIUM)
