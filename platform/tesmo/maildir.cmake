# Local mail: the Maildir store, delivery into Maildirs ("local") and the
# sendmail program ("sendmail"). Plain POSIX calls, no mail library.
pylo_tesmo_component(maildir
  ${CMAKE_CURRENT_LIST_DIR}/MaildirDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MaildirStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalDelivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SendmailTransport.cpp)
target_link_libraries(tesmo_maildir PUBLIC tesmo_mailcore)
