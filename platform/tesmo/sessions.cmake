# The mail sessions themselves: EMapiSession drives a store and a transport
# of the components above, and ESession shares it between copies.
target_sources(tesmo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EMapiSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ESession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListedHeader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MapiManagerLogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReadMailCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionCallObserver.cpp)
target_link_libraries(tesmo PRIVATE tesmo_mime tesmo_maildir tesmo_network tesmo_smtp tesmo_mailcore)
