# pylo_check_headers(target DIRS dir... [LIBS lib...]): compiles every header
# of the given source folders and of the folders below them on its own, so
# that each one includes what it uses. LIBS give the include directories the
# headers need.
function(pylo_check_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DIRS;LIBS")
  set(sources)
  foreach(dir ${arg_DIRS})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${dir}/*.h")
    foreach(header ${headers})
      string(MAKE_C_IDENTIFIER "${header}" name)
      set(source "${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.cpp")
      file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n" @ONLY)
      list(APPEND sources "${source}")
    endforeach()
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE pylo::foundation ${arg_LIBS})
  pylo_target_defaults(${target})
  # Only the parse matters: no code to optimise, no debug information.
  target_compile_options(${target} PRIVATE -O0 -g0)
endfunction()
