# Compile settings shared by Pylo's own targets.
include(GenerateExportHeader)
include(GNUInstallDirs)

# Warnings and sanitizers for a target of our own. Third-party headers come in
# as system includes, so only our code is held to the warning flags.
function(pylo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PYLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(PYLO_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${PYLO_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${PYLO_SANITIZE})
  endif()
endfunction()

# A static library that every module links its own copy of: position
# independent, with hidden symbols, so that no two copies in one process ever
# bind to each other's code.
function(pylo_module_static_library target)
  add_library(${target} STATIC ${ARGN})
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pylo>)
  pylo_target_defaults(${target})
endfunction()

# pylo_shared_library(target ALIAS name EXPORT_HEADER path [OUTPUT_NAME name]
#                     [SOURCES ...]): a shared library of ours, pylo::<name>,
# whose exported classes are marked with the macro of the generated header
# <build>/include/<path> (<TARGET>_EXPORT); everything else, its own copy of
# the foundation included, stays hidden. Installed, it is Pylo::<name>.
function(pylo_shared_library target)
  cmake_parse_arguments(ARG "" "ALIAS;EXPORT_HEADER;OUTPUT_NAME" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(pylo::${ARG_ALIAS} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${ARG_ALIAS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  generate_export_header(${target}
    EXPORT_FILE_NAME "${PROJECT_BINARY_DIR}/include/${ARG_EXPORT_HEADER}")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/pylo>)
  target_link_libraries(${target} PRIVATE pylo::foundation)
  pylo_target_defaults(${target})
endfunction()
