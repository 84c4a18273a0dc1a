# The network stores: IMAP and POP3 over libetpan, with their certificates
# checked by GnuTLS.
pylo_tesmo_component(network
  ${CMAKE_CURRENT_LIST_DIR}/NetworkStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TlsVerifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImapStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImapListingReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pop3DotDecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pop3Store.cpp)
target_link_libraries(tesmo_network PUBLIC PkgConfig::LIBETPAN PkgConfig::GNUTLS tesmo_mailcore)
