# The Windows build's end-to-end tests: the real zorvd-validator.exe under Wine
# against servers on the Linux side. They need the Linux build of the local
# dispatcher and of the node (for its usage text); scripts/windows.sh builds
# both and passes that build tree as ZORVIK_HOST_BUILD.
if(ZORVIK_HOST_BUILD)
  add_executable(trust_root windows/trust_root.cpp)
  target_link_libraries(trust_root PRIVATE crypt32 zorvik_warnings)
  foreach(test_case usage no-id node text service)
    add_test(NAME WindowsNode.${test_case}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/node_e2e.sh ${test_case}
              $<TARGET_FILE:zorvd-validator> $<TARGET_FILE:trust_root> ${ZORVIK_HOST_BUILD})
    set_tests_properties(WindowsNode.${test_case} PROPERTIES LABELS e2e TIMEOUT 300)
  endforeach()
  # The node case waits 30 s for the validator's first result: started first,
  # it overlaps with the unit tests instead of coming after them.
  set_tests_properties(WindowsNode.node PROPERTIES COST 1000)
  # The service case makes a Wine prefix of its own and restarts its service
  # manager: 25 s alone on 15 cores; it took 70 s alone, over 250 s with two
  # Windows stages side by side, on two cores. Started early, with room for a
  # busy machine.
  set_tests_properties(WindowsNode.service PROPERTIES COST 900 TIMEOUT 600)
  # The setup program and signing, on the release that scripts/windows.sh
  # packages before it runs the tests. The setup case, like the service case,
  # has a Wine session and a network namespace of its own.
  foreach(test_case signing setup)
    add_test(NAME WindowsSetup.${test_case}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/setup_e2e.sh ${test_case}
              ${CMAKE_BINARY_DIR} ${ZORVIK_HOST_BUILD})
    set_tests_properties(WindowsSetup.${test_case} PROPERTIES LABELS e2e TIMEOUT 300)
  endforeach()
  set_tests_properties(WindowsSetup.setup PROPERTIES COST 900 TIMEOUT 600)
  # The node and text cases make and read the validator key of the Wine
  # session's one user profile: one at a time, or a key written by one could
  # replace the key the other has just logged. (The service case has a Wine
  # session of its own.)
  set_tests_properties(WindowsNode.node WindowsNode.text
    PROPERTIES RESOURCE_LOCK wine_user_profile)
endif()

# The Wine sessions themselves: the template and its clones, which keep the
# stage's disk use low (scripts/wine-session.sh).
add_test(NAME WindowsSession.clones
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_session_test.sh)
set_tests_properties(WindowsSession.clones PROPERTIES LABELS e2e TIMEOUT 120)
