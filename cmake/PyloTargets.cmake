# Compile settings shared by Pylo's own targets.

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
    $<INSTALL_INTERFACE:include/pylo>)
  pylo_target_defaults(${target})
endfunction()
