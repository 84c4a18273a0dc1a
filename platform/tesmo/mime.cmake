# The MIME layer: reading received mails and writing mails to send, with
# GMime, and the private directory their files go to.
pylo_tesmo_component(mime
  ${CMAKE_CURRENT_LIST_DIR}/AttachmentSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GMimeLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HeaderText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeScan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlainHeaderReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PrivateDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QuotedPrintable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Windows1252.cpp)
target_link_libraries(tesmo_mime PUBLIC PkgConfig::GMIME tesmo_mailcore)
