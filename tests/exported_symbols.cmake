# SPDX-License-Identifier: MIT
# Fails unless LIBRARY exports exactly the filter's entry points, each at
# version TREL_0 as its default (nm shows "NAME@@TREL_0", and the version
# node itself as an absolute symbol).
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected TREL_0 gpu_dinit@@TREL_0 gpu_init@@TREL_0 gpu_trel_device@@TREL_0
  gpu_trel_dinit@@TREL_0 gpu_trel_filter@@TREL_0 gpu_trel_filter_colour@@TREL_0
  gpu_trel_init@@TREL_0)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports ${names}, not ${expected}")
endif()
