# The check of a mail server's certificate (GnuTLS), which the network stores
# and the SMTP transport share.
pylo_tesmo_component(tls ${CMAKE_CURRENT_LIST_DIR}/TlsVerifier.cpp)
target_link_libraries(tesmo_tls PUBLIC PkgConfig::GNUTLS)
