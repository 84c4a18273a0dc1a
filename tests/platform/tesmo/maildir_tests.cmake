# Local mail: the Maildir store, local delivery and the sendmail transport,
# on Maildirs and fake sendmail programs in temporary directories (no mail
# servers).
pylo_test_program(maildir_tests
  ${CMAKE_CURRENT_LIST_DIR}/MaildirStoreTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SendmailTransportTest.cpp)
target_link_libraries(maildir_tests PRIVATE tesmo_maildir tesmo_mailcore pylo::tesmo pylo::foundation)
