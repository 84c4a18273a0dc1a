# Installation: the shared libraries with their SONAME links, the foundation
# archive a host links its own copy of, the public headers under
# include/pylo, the CMake package Pylo (targets Pylo::pylo, Pylo::tesmo,
# Pylo::pavrin, Pylo::foundation, Pylo::ui) and the pkg-config files pylo and
# pylo-ui. The resource compiler is a program of the build only and is not
# installed. Included by the top CMakeLists.txt once every target exists.
include(CMakePackageConfigHelpers)

# The headers a host includes. What they include of ours, directly or not, is
# installed with them (pylo_header_closure): add a header here only when a
# host includes it itself.
set(PYLO_HOST_HEADERS
  foundation/AppIdentity.h
  foundation/ChaineFile.h
  foundation/GlobalDico.h
  foundation/Numbers.h
  foundation/TextLines.h
  platform/tesmo/ESession.h
  platform/tesmo/mime/Windows1252.h
  platform/tesmo/providers/EMapiSetting.h
  platform/tesmo/registry/ERegKey.h
  message/PyloMsg.h
  message/PyloRecipient.h
  manager/HostWindowHooks.h
  manager/ManagerClock.h
  manager/PyloCriteria.h
  manager/PyloManager.h
  # The settings user interface, libpylo-ui.so.
  ui/Afx.h
  ui/CDialog.h
  ui/CDlgPyloAdvanced.h
  ui/CListBox.h
  ui/CPropertyPage.h
  ui/CWaitCursor.h
  ui/CWnd.h
  ui/PyloProperty.h)

# pylo_header_closure(out header...): the headers given and every header of
# ours they reach through #include "...", sorted. Paths are relative to the
# source tree, or for the generated export headers to <build>/include; a
# quoted include that names neither is someone else's and is not followed.
# Each header read is a dependency of the configuration, so that an include
# added to a public header installs the new header with the next build.
function(pylo_header_closure out)
  set(pending ${ARGN})
  set(closure)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST closure)
      continue()
    endif()
    list(APPEND closure "${header}")
    set(file "${PROJECT_SOURCE_DIR}/${header}")
    if(NOT EXISTS "${file}")
      # A generated export header: it includes nothing of ours.
      continue()
    endif()
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY
                 CMAKE_CONFIGURE_DEPENDS "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      cmake_path(NORMAL_PATH CMAKE_MATCH_1 OUTPUT_VARIABLE included)
      set(source "${PROJECT_SOURCE_DIR}/${included}")
      if((EXISTS "${source}" AND NOT IS_DIRECTORY "${source}")
         OR EXISTS "${PROJECT_BINARY_DIR}/include/${included}")
        list(APPEND pending "${included}")
      endif()
    endforeach()
  endwhile()
  list(SORT closure)
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# The public headers, kept at their paths under include/pylo. The list is
# also what the installation test expects to find there.
pylo_header_closure(PYLO_PUBLIC_HEADERS ${PYLO_HOST_HEADERS})
foreach(header IN LISTS PYLO_PUBLIC_HEADERS)
  cmake_path(GET header PARENT_PATH directory)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${header}")
    set(file "${PROJECT_SOURCE_DIR}/${header}")
  else()
    set(file "${PROJECT_BINARY_DIR}/include/${header}")
  endif()
  install(FILES "${file}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/pylo/${directory}")
endforeach()

# Installed libraries find each other next to themselves; installed programs,
# given the INSTALL_RPATH PYLO_PROGRAM_RPATH, find them in the library
# directory. A host then runs with an RPATH to that directory alone, and the
# programs run from any prefix.
cmake_path(RELATIVE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_BINDIR}"
           OUTPUT_VARIABLE pylo_bin_to_lib)
set(PYLO_PROGRAM_RPATH "$ORIGIN/${pylo_bin_to_lib}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PYLO_PROGRAM_RPATH "${CMAKE_INSTALL_LIBDIR}")
endif()
set_target_properties(pylo tesmo pavrin pylo_ui PROPERTIES INSTALL_RPATH "$ORIGIN")

# The libraries, in two export sets: the core, and the user interface, which
# alone needs Qt. PyloConfig.cmake loads the second only when it is wanted.
install(TARGETS pylo tesmo pavrin pylo_foundation EXPORT PyloTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS pylo_ui EXPORT PyloUiTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")

set(PYLO_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Pylo")
install(EXPORT PyloTargets NAMESPACE Pylo:: DESTINATION "${PYLO_CMAKE_DIR}")
install(EXPORT PyloUiTargets NAMESPACE Pylo:: DESTINATION "${PYLO_CMAKE_DIR}")
configure_package_config_file(cmake/PyloConfig.cmake.in "${PROJECT_BINARY_DIR}/PyloConfig.cmake"
  INSTALL_DESTINATION "${PYLO_CMAKE_DIR}")
# The shared libraries' SONAME changes with the major version.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/PyloConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/PyloConfig.cmake"
              "${PROJECT_BINARY_DIR}/PyloConfigVersion.cmake"
  DESTINATION "${PYLO_CMAKE_DIR}")

# The pkg-config files find the prefix from where they lie, so the installed
# tree may be moved; absolute install directories are written as they are.
cmake_path(NORMAL_PATH CMAKE_INSTALL_LIBDIR OUTPUT_VARIABLE pc_dir)
cmake_path(APPEND pc_dir pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PYLO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PYLO_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PYLO_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/pylo")
else()
  # One ".." for each directory between the prefix and the file.
  string(REGEX REPLACE "[^/]+" ".." pc_to_prefix "${pc_dir}")
  set(PYLO_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(PYLO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PYLO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/pylo")
endif()
foreach(pc pylo pylo-ui)
  configure_file("cmake/${pc}.pc.in" "${PROJECT_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc" DESTINATION "${pc_dir}")
endforeach()
