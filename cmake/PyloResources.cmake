# Resource scripts compiled into the module that uses them.

# pylo_add_resources(target script)
#
# Compiles the resource script (a path relative to the current source
# directory, or absolute) with pylo-rc at build time and adds the generated
# .cpp to target's sources. The script and the compiler are dependencies of
# the generated file, so editing either recompiles it; an error in the script
# fails the build with its file:line. The target must link pylo::foundation.
#
# The generated .cpp registers the table in the ResourceChain of the module it
# ends up in, through a static object that nothing references. For a static
# library, the object would be dropped by the linker: there, every target
# linking the library is given a linker option naming a symbol of the
# generated object, which keeps it in the link.
function(pylo_add_resources target script)
  cmake_path(ABSOLUTE_PATH script BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE source)
  cmake_path(GET source STEM stem)
  string(MAKE_C_IDENTIFIER "pylo_resources_${target}_${stem}" anchor)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}.rcs.cpp")

  get_target_property(compiler_imported pylo-rc IMPORTED)
  if(compiler_imported)
    set(compiler_dependency "$<TARGET_FILE:pylo-rc>")
  else()
    set(compiler_dependency pylo-rc)
  endif()

  add_custom_command(
    OUTPUT "${output}"
    COMMAND pylo-rc -o "${output}" --anchor ${anchor} "${source}"
    DEPENDS "${source}" ${compiler_dependency}
    COMMENT "Compiling resource script ${script}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_options(${target} INTERFACE "LINKER:--undefined=${anchor}")
  endif()
endfunction()
