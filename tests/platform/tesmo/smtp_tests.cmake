# SmtpTransport: against the test mail servers (Postfix submission, and
# loopback TLS servers presenting the fixture's bad certificates), and
# against scripted loopback servers alone.
# The loopback TLS servers are made with GnuTLS.
pylo_mail_server_test_program(smtp_tests ${CMAKE_CURRENT_LIST_DIR}/SmtpTransportServerTest.cpp)
target_link_libraries(smtp_tests PRIVATE tesmo_smtp tesmo_mailcore pylo::tesmo pylo::foundation
                      PkgConfig::GNUTLS)

pylo_test_program(smtp_loopback_tests ${CMAKE_CURRENT_LIST_DIR}/SmtpTransportLoopbackTest.cpp)
target_link_libraries(smtp_loopback_tests PRIVATE tesmo_smtp tesmo_mailcore pylo::tesmo
                      pylo::foundation)
