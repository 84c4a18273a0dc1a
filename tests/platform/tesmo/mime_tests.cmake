# The MIME layer on its own: reading mails (well formed and malformed),
# writing them and reading them back (also with an independent parser), the
# private directory and its file names, the charset conversions.
pylo_test_program(mime_tests
  ${CMAKE_CURRENT_LIST_DIR}/MimeReaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeRoundTripTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeScanTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PlainHeaderReaderTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PrivateDirectoryTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Windows1252Test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MimeTsanSuppressions.cpp)
target_link_libraries(mime_tests PRIVATE tesmo_mime tesmo_mailcore pylo::tesmo pylo::foundation)
target_compile_definitions(mime_tests PRIVATE
  PYLO_MIME_FIXTURES="${PROJECT_SOURCE_DIR}/tests/data/mime")
