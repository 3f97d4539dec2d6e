# SPDX-License-Identifier: MIT
# Fails unless LIBRARY exports exactly the filter's entry points, libtrel
# 1's at versions TREL_1.0 and TREL_1.1 and libtrel 0's kept at TREL_0, each as its
# default (nm shows "NAME@@TREL_1.0", and each version node itself as an
# absolute symbol).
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
set(expected TREL_0 TREL_1.0 TREL_1.1 gpu_dinit@@TREL_0 gpu_init@@TREL_0 gpu_trel_device@@TREL_0
  gpu_trel_dinit@@TREL_0 gpu_trel_filter@@TREL_0 gpu_trel_filter_colour@@TREL_0
  gpu_trel_init@@TREL_0 trel_context_create@@TREL_1.0 trel_context_destroy@@TREL_1.0
  trel_context_device@@TREL_1.0 trel_estimate_noise@@TREL_1.0
  trel_estimate_noise_model@@TREL_1.1 trel_filter_colour8@@TREL_1.0 trel_filter_colour8_window@@TREL_1.1
  trel_filter_colour@@TREL_1.0 trel_filter_colour_window@@TREL_1.1 trel_filter_packed@@TREL_1.0 trel_filter_packed_window@@TREL_1.1 trel_filter_plane@@TREL_1.0 trel_filter_plane_window@@TREL_1.1
  trel_noise_model_default@@TREL_1.1 trel_options_default@@TREL_1.0 trel_params_default@@TREL_1.1 trel_params_default@TREL_1.0 trel_result_name@@TREL_1.0
  trel_strerror@@TREL_1.0 trel_version@@TREL_1.0)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports ${names}, not ${expected}")
endif()
