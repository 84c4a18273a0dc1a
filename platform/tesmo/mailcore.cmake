# The mail sessions. The exported mail classes (recipients, attachments,
# messages, sessions) are part of libtesmo.so itself; the backends behind them
# are components: static libraries, position independent with hidden
# symbols, that libtesmo.so links in and that the backends' own tests link
# directly, since nothing of them is exported.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET GLOBAL gmime-3.0)
pkg_check_modules(LIBETPAN REQUIRED IMPORTED_TARGET GLOBAL libetpan)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)

# pylo_tesmo_component(name sources...): the component tesmo_<name>.
function(pylo_tesmo_component name)
  pylo_module_static_library(tesmo_${name} ${ARGN})
  target_include_directories(tesmo_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  target_link_libraries(tesmo_${name} PUBLIC pylo::foundation)
endfunction()

target_sources(tesmo PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EAttachedFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EListRecipients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EMessage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ERecipient.cpp)

# What every backend shares: mail files, SIGPIPE, credentials.
pylo_tesmo_component(mailcore
  ${CMAKE_CURRENT_LIST_DIR}/MessageFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigpipeGuard.cpp)
