# The mail sessions end to end, through the exported classes, against the
# test mail servers.
pylo_mail_server_test_program(session_tests ${CMAKE_CURRENT_LIST_DIR}/MailSessionTest.cpp)
target_link_libraries(session_tests PRIVATE pylo::tesmo pylo::foundation)
