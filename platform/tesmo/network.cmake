# The network stores: IMAP and POP3 over libetpan, with their certificates
# checked by the tls component.
pylo_tesmo_component(network
  ${CMAKE_CURRENT_LIST_DIR}/NetworkStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StreamEndGuard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImapStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImapListingReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pop3DotDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pop3Store.cpp)
target_link_libraries(tesmo_network PUBLIC PkgConfig::LIBETPAN tesmo_tls tesmo_mailcore)
