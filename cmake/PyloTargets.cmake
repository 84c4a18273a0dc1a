# Compile settings shared by Pylo's own targets.
include(GenerateExportHeader)
include(GNUInstallDirs)

# Fuzzing (PYLO_FUZZ, tests/fuzz): libFuzzer comes with clang only. Every
# target of ours is then instrumented for coverage and built with the address
# and undefined-behaviour sanitizers; the fuzz programs add libFuzzer's main.
if(PYLO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PYLO_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}: "
                        "configure with CC=clang CXX=clang++ in a new build directory")
  endif()
  if(PYLO_SANITIZE)
    message(FATAL_ERROR "PYLO_FUZZ brings its own sanitizers (address,undefined): "
                        "leave PYLO_SANITIZE empty")
  endif()
endif()

# Warnings and sanitizers for a target of our own. Third-party headers come in
# as system includes, so only our code is held to the warning flags.
function(pylo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(PYLO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(PYLO_SANITIZE)
    # One -fsanitize= flag for the whole list, whether it was given with
    # commas ("address,undefined") or as a CMake list ("address;undefined").
    string(REPLACE ";" "," sanitizers "${PYLO_SANITIZE}")
    set(flags -fsanitize=${sanitizers})
    # Undefined behaviour ends the program with its report, as an address
    # error does, so that it fails the test instead of scrolling past.
    if(",${sanitizers}," MATCHES ",undefined,")
      list(APPEND flags -fno-sanitize-recover=undefined)
    endif()
    target_compile_options(${target} PRIVATE ${flags} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${flags})
    # GCC's own advice: its flow analysis sees the checks AddressSanitizer
    # adds and then warns of uninitialized values that are not (std::regex's
    # move of a std::function, in libstdc++'s headers). The ordinary build
    # still holds our code to that warning.
    if(",${sanitizers}," MATCHES ",(address|undefined),")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
  if(PYLO_FUZZ)
    set(fuzz_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(${target} PRIVATE ${fuzz_flags} -fsanitize=fuzzer-no-link
                           -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE ${fuzz_flags})
  endif()
endfunction()

# The public headers are C++20 (operator<=>, concepts): a target that links
# a library of ours, in this tree or from the installed package, compiles as
# C++20 at least, whatever its compiler's default.
function(pylo_public_standard target)
  target_compile_features(${target} PUBLIC cxx_std_20)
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
  pylo_public_standard(${target})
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
  pylo_public_standard(${target})
  pylo_target_defaults(${target})
endfunction()
