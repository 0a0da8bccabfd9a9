# The test scripts themselves: a stage of scripts/test.sh that finds no test
# must fail, and no tree that another script configures may switch a stage's
# tests off (tests/scripts/stages_test.sh says how this is checked).
if(NOT WIN32)
  add_test(NAME Scripts.StagesFailWithoutTests
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/stages_test.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(Scripts.StagesFailWithoutTests PROPERTIES LABELS unit TIMEOUT 60)
endif()
