# The test scripts themselves: a stage of scripts/test.sh that finds no test
# must fail, and no tree that another script configures may switch a stage's
# tests off (tests/scripts/stages_test.sh says how this is checked).
# (Linux only: see the platform rules in tests/CMakeLists.txt.)
add_test(NAME Scripts.StagesFailWithoutTests
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/stages_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(Scripts.StagesFailWithoutTests PROPERTIES LABELS unit TIMEOUT 60)

# Every relative link in README.md and docs/*.md leads to a file and heading
# that exist (tests/scripts/doc_links_test.sh; the install tree's copy is
# checked by install_tree_test).
add_test(NAME Scripts.DocLinksResolve
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/doc_links_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(Scripts.DocLinksResolve PROPERTIES LABELS unit TIMEOUT 60)
