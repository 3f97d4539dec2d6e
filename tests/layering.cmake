# SPDX-License-Identifier: MIT
# Fails, naming each file and include, when a source file of SOURCE_DIR
# includes a header of a folder that is not below its own.
#   cmake -DSOURCE_DIR=DIR -P layering.cmake
#
# Our headers are included by their name alone ("video_decoder.h"), found
# through the include folders the targets give, so a header's folder is
# the top folder of the source tree that holds a header of that name; two
# headers of one name would make that ambiguous and fail the check too, as
# does a quoted include that names no header of the tree. Includes in angle
# brackets are the system's and the libraries'.
cmake_minimum_required(VERSION 3.25)

# The layers. Each row is a top folder, or one file that stands apart from
# its folder, and the folders right below it: it may include their headers
# and, through them, the headers of every folder below those. A file's row
# adds to its folder's. A folder that holds sources needs a row.
set(layers
  "gpu ="
  "base ="
  "trel = gpu"
  "video = base"
  "stage = trel"
  "metrics ="
  "pipeline = stage video metrics"
  "view = pipeline"
  "packaging ="
  "app = view packaging"
  "tools = pipeline"
  "frei0r = stage"
  "vapoursynth = stage"
  "bench = pipeline"
  # The benchmark of the view's paints drives the view itself.
  "bench/view_bench.cpp = view"
  "examples = gpu"
  "tests = app"
)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering: give -DSOURCE_DIR=the source tree")
endif()

set(rows "")
foreach(layer IN LISTS layers)
  if(NOT layer MATCHES "^([^ =]+) *=(.*)$")
    message(FATAL_ERROR "layering: a row of the table reads \"${layer}\"")
  endif()
  set(row ${CMAKE_MATCH_1})
  string(REGEX MATCHALL "[^ ]+" below "${CMAKE_MATCH_2}")
  list(APPEND rows ${row})
  set(below_${row} ${below})
endforeach()

# Everything below `row`, through the rows of the folders right below it;
# `trail` is the way down to it. A row met again on the way down is a
# circle in the table.
function(reach row trail out)
  if(row IN_LIST trail)
    list(APPEND trail ${row})
    list(JOIN trail " -> " path)
    message(FATAL_ERROR "layering: the table goes in a circle: ${path}")
  endif()
  if(NOT row IN_LIST rows)
    list(JOIN trail " -> " path)
    message(FATAL_ERROR "layering: ${row}, below ${path}, has no row of its own")
  endif()
  list(APPEND trail ${row})
  set(reached "")
  foreach(next IN LISTS below_${row})
    reach(${next} "${trail}" next_reached)
    list(APPEND reached ${next} ${next_reached})
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

foreach(row IN LISTS rows)
  reach(${row} "" reached)
  set(allowed_${row} ${row} ${reached})
endforeach()
# A file's own row adds to its folder's.
foreach(row IN LISTS rows)
  if(row MATCHES "^([^/]+)/")
    list(APPEND allowed_${row} ${allowed_${CMAKE_MATCH_1}})
  endif()
endforeach()

# The sources: every C, C++ and OpenCL file and header under a top folder.
# In a git checkout they are the files git tracks or would track (new ones
# too), so that build trees, the package build's copy of the tree and the
# fuzzers' corpus are passed over; elsewhere (a source package) every such
# file but those of build trees (which hold a CMakeCache.txt) and hidden
# folders.
find_package(Git QUIET)
set(listed FALSE)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} ls-files --cached --others --exclude-standard --
      *.c *.cpp *.h *.cl
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE git_status OUTPUT_VARIABLE git_files ERROR_QUIET)
  if(git_status EQUAL 0)
    set(listed TRUE)
    string(REGEX MATCHALL "[^\n]+" found "${git_files}")
  endif()
endif()
if(NOT listed)
  set(found "")
  file(GLOB tops RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  foreach(top IN LISTS tops)
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/${top} OR top MATCHES "^\\." OR
       EXISTS ${SOURCE_DIR}/${top}/CMakeCache.txt)
      continue()
    endif()
    file(GLOB_RECURSE in_top RELATIVE ${SOURCE_DIR}
      ${SOURCE_DIR}/${top}/*.c ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.h
      ${SOURCE_DIR}/${top}/*.cl)
    list(APPEND found ${in_top})
  endforeach()
endif()
set(sources "")
foreach(source IN LISTS found)
  # Files at the top of the tree belong to no folder.
  if(NOT source MATCHES "^([^/]+)/")
    continue()
  endif()
  set(top ${CMAKE_MATCH_1})
  if(NOT top IN_LIST rows)
    message(FATAL_ERROR "layering: ${top}/ holds sources but has no row in the table")
  endif()
  list(APPEND sources ${source})
endforeach()

# Which folder each header name belongs to.
set(header_names "")
foreach(source IN LISTS sources)
  if(source MATCHES "\\.h$")
    get_filename_component(name ${source} NAME)
    string(REGEX REPLACE "/.*" "" top ${source})
    if(name IN_LIST header_names AND NOT folder_of_${name} STREQUAL top)
      message(FATAL_ERROR
        "layering: ${name} is a header of both ${folder_of_${name}}/ and ${top}/")
    endif()
    list(APPEND header_names ${name})
    set(folder_of_${name} ${top})
  endif()
endforeach()

set(faults "")
foreach(source IN LISTS sources)
  # The file's own row if it has one, else its top folder's.
  string(REGEX REPLACE "/.*" "" row ${source})
  if(source IN_LIST rows)
    set(row ${source})
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    get_filename_component(name "${included}" NAME)
    if(NOT name IN_LIST header_names)
      list(APPEND faults "${source} includes \"${included}\", which no folder holds")
    elseif(NOT folder_of_${name} IN_LIST allowed_${row})
      list(APPEND faults
        "${source} includes \"${included}\" of ${folder_of_${name}}/, which is not below ${row}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "layering: includes against the layers:\n  ${listed}")
endif()
list(LENGTH sources count)
message(STATUS "layering: ${count} files, every include from a folder below its own")
