# Tests of component network. The dot decoder, the listing reader and the
# name resolution need no server; the stores are tested against the fixture's Dovecot and against
# small servers of the tests (which present the fixture's certificates, hence
# the fixture too). The fault tests send over SMTP as well, where a case is
# the same for every protocol.
# The read-mail cache is compiled in: it is hidden inside libtesmo.so.
pylo_test_program(network_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/Pop3DotDecoderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BoundedLruCacheTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImapListingReaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkStreamTest.cpp
  ${PROJECT_SOURCE_DIR}/platform/tesmo/ReadMailCache.cpp)
target_link_libraries(network_unit_tests PRIVATE tesmo_network tesmo_mailcore pylo::tesmo
                      pylo::foundation)

pylo_mail_server_test_program(network_tests
  ${CMAKE_CURRENT_LIST_DIR}/NetworkStoreTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkFaultTest.cpp)
target_link_libraries(network_tests PRIVATE tesmo_network tesmo_smtp tesmo_mailcore pylo::tesmo
                      pylo::foundation)

# Stops and starts the fixture's Dovecot.
pylo_mail_server_test_program(network_restart_tests ALONE
  ${CMAKE_CURRENT_LIST_DIR}/NetworkRestartTest.cpp)
target_link_libraries(network_restart_tests PRIVATE tesmo_network tesmo_mailcore pylo::tesmo
                      pylo::foundation)
