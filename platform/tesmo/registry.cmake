# The settings store: ERegKey, ERegValue and ERegBatch over a per-user
# settings file.
target_sources(tesmo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ERegBatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ERegKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ERegValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UserDirectories.cpp)
