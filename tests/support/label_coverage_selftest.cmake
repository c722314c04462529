# cmake -DSAMPLE=<label_coverage_sample> -DCHECK=<label_coverage.cmake> -DWORK=<folder> -P label_coverage_selftest.cmake
# The label check on a sample program, once per way its filters can stand: each case gives the filters
# (label=filter, separated by |), whether the check must pass, and what its output must and must not name.
# The check matches the filters itself, as GoogleTest does: the cases hold each rule of that matching.
cmake_minimum_required(VERSION 3.25)

set(cases
  "all_once|unit=Covered.*:Twice.*:Small/*|gui=Forgotten.*|PASS||Forgotten"
  "negative_filter_covers_rest|unit=*-Forgotten.*|gui=Forgotten.*|PASS||Covered"
  "forgotten_suite|unit=Covered.*:Twice.*|gui=Small/Sized.*|FAIL|suite Forgotten matches no label|Covered"
  "suite_under_two_labels|unit=Covered.*:Twice.*:Forgotten.*:Small/*|chromium=Twice.Runs|FAIL|suite Twice is selected by more than one label (unit, chromium)|Forgotten"
  "one_test_of_a_suite_left_out|unit=Covered.Runs:Twice.*:Forgotten.*:Small/*|FAIL|suite Covered matches no label|Twice"
  "parameterised_suite_left_out|unit=Covered.*:Twice.*:Forgotten.*|FAIL|suite Small/Sized matches no label|Covered"
  "several_patterns_left_out|unit=*-Forgotten.*:Twice.*|gui=Forgotten.*:Twice.*|PASS||Twice"
  "one_character_wildcard_and_whole_names|unit=Cover?d.*:Twice.Runs:Forgotten.Runs:Small/Sized.Runs/0:Small/Sized.Runs/1|PASS||Covered"
  "a_dot_is_no_wildcard|unit=Covered.*:Twice.*:Forgotten.*:Small.Sized.*|FAIL|suite Small/Sized matches no label|Covered"
  "a_pattern_matches_the_whole_name|unit=Covered.*:Twice.*:Forgotten.*:Small/Sized.Runs|FAIL|suite Small/Sized matches no label|Twice"
  "two_parts_of_one_label|unit=Covered.*:Forgotten.*:Small/*|gui/a=Twice.*|gui/b=Twice.Runs|FAIL|suite Twice is selected by more than one label (gui/a, gui/b)|Covered")

set(failed "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name)
  list(POP_BACK fields absent)
  list(POP_BACK fields present)
  list(POP_BACK fields expected)
  set(manifest "${WORK}/label_coverage_${name}.txt")
  file(WRITE "${manifest}" "")
  foreach(pair IN LISTS fields)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${pair}")
    file(APPEND "${manifest}" "${SAMPLE}\t${CMAKE_MATCH_1}\t${CMAKE_MATCH_2}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${manifest}" -P "${CHECK}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(out "${out}${err}")
  if(expected STREQUAL "PASS" AND NOT rc EQUAL 0)
    list(APPEND failed "${name}: the check failed where it must pass:\n${out}")
  elseif(expected STREQUAL "FAIL" AND rc EQUAL 0)
    list(APPEND failed "${name}: the check passed where it must fail:\n${out}")
  endif()
  if(NOT present STREQUAL "")
    string(FIND "${out}" "${present}" at)
    if(at LESS 0)
      list(APPEND failed "${name}: the output does not say \"${present}\":\n${out}")
    endif()
  endif()
  if(NOT absent STREQUAL "" AND out MATCHES "suite ${absent}[ .]")
    list(APPEND failed "${name}: the output names ${absent}, which runs once:\n${out}")
  endif()
endforeach()

if(failed)
  string(REPLACE ";" "\n" text "${failed}")
  message(FATAL_ERROR "${text}")
endif()
