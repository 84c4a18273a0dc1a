# The installed mail providers: the providers files, each provider and its
# locator.
target_sources(tesmo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EMapiSetting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MailUrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MapiManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProviderFields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProviderLocator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProvidersFile.cpp)
