# Sending over SMTP submission (smtp:// with STARTTLS, smtps://) through
# libcurl; the tls component names why a certificate was refused.
pylo_tesmo_component(smtp ${CMAKE_CURRENT_LIST_DIR}/SmtpTransport.cpp)
target_link_libraries(tesmo_smtp PUBLIC PkgConfig::LIBCURL tesmo_tls tesmo_mailcore)
