# cmake -DREADME=<file> -DSOURCE_DIR=<dir> -P IncludeOrderCheck.cmake
#
# Checks that no include of libtesmo's sources runs from a lower layer to a
# higher one. The layers are the rows of the table in README (the rows that
# start with "| <number> |", the higher number the higher layer); the last
# cell of a row names its components in backquotes: "name/" is the folder
# platform/tesmo/name/ with its sub-folders (and the top-level folder
# "foundation/" with its own), "Name" the files Name.h and Name.cpp at the top
# of platform/tesmo.
#
# Every #include "..." of every .h and .cpp under SOURCE_DIR/platform/tesmo
# must name a file of a component whose layer is not above the including
# file's own. A file of no component, or an include of anything else of the
# tree (message/, manager/...), fails too. Each fault is printed as
#   <file>:<line>: #include "<path>" <why>
# and the script then fails.

foreach(var README SOURCE_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "IncludeOrderCheck.cmake: -D${var}=... is missing")
  endif()
endforeach()

cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)
cmake_path(ABSOLUTE_PATH README NORMALIZE)

# The table: layer_<component> = its number.
file(STRINGS "${README}" rows REGEX "^\\|[ \t]*[0-9]+[ \t]*\\|")
if(NOT rows)
  message(FATAL_ERROR "${README} has no table of layers")
endif()
set(components)
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\\|[ \t]*([0-9]+)" _ "${row}")
  set(number ${CMAKE_MATCH_1})
  string(REGEX REPLACE "\\|[ \t]*$" "" row "${row}")
  string(REGEX MATCH "[^|]*$" cell "${row}")
  string(REGEX MATCHALL "`[^`]+`" names "${cell}")
  foreach(name IN LISTS names)
    string(REPLACE "`" "" name "${name}")
    if(DEFINED layer_${name})
      message(FATAL_ERROR "${README}: ${name} is in two layers")
    endif()
    set(layer_${name} ${number})
    list(APPEND components "${name}")
  endforeach()
endforeach()

# component_of(out path): the component of a path relative to the source tree
# ("platform/tesmo/mime/read/MimeReader.h" is "mime/", as is a file of a sub-folder
# of mime/, "platform/tesmo/EMessage.h" "EMessage", "foundation/Chaine.h"
# "foundation/"); empty for anything else.
function(component_of out path)
  set(component "")
  if(path MATCHES "^platform/tesmo/([^/]+)/.+$")
    set(component "${CMAKE_MATCH_1}/")
  elseif(path MATCHES "^platform/tesmo/([^/.]+)\\.[^/]+$")
    set(component "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^foundation/.+$")
    set(component "foundation/")
  endif()
  set(${out} "${component}" PARENT_SCOPE)
endfunction()

set(faults 0)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/platform/tesmo/*.h" "${SOURCE_DIR}/platform/tesmo/*.cpp")
if(NOT sources)
  message(FATAL_ERROR "${SOURCE_DIR}/platform/tesmo holds no sources")
endif()
list(SORT sources)
foreach(source IN LISTS sources)
  component_of(own "${source}")
  if(own STREQUAL "" OR NOT DEFINED layer_${own})
    message("${source}: is in no layer of ${README}")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    component_of(theirs "${included}")
    if(theirs STREQUAL "" OR NOT DEFINED layer_${theirs})
      message("${source}:${number}: #include \"${included}\" names no layer of ${README}")
      math(EXPR faults "${faults} + 1")
    elseif(layer_${theirs} GREATER layer_${own})
      message("${source}:${number}: #include \"${included}\" runs up from layer "
              "${layer_${own}} (${own}) to layer ${layer_${theirs}} (${theirs})")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} fault(s) against the layers of ${README}")
endif()
list(LENGTH sources count)
message("${count} files of platform/tesmo follow the layers of ${README}")
