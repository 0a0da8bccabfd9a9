# Shipping the node (Linux): the install tree and the Debian package. Both are
# scripts run by ctest, each with a label of its own:
#   install  cmake --install into temporary prefixes; changes nothing else
#   package  builds, installs and removes the .deb on this machine; skipped
#            unless ZORVIK_ALLOW_SYSTEM_CHANGES=1 (scripts/test.sh sets it in a
#            step of its own), so a plain ctest run never installs anything
# (Linux only: see the platform rules in tests/CMakeLists.txt.)
zorvik_test_require(package.cmake zorvd-validator zorvik-dispatcher)
add_test(NAME install_tree_test
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(install_tree_test PROPERTIES LABELS install TIMEOUT 120)

add_test(NAME debian_package_test
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
  ${PROJECT_SOURCE_DIR})
set_tests_properties(debian_package_test PROPERTIES
  LABELS package TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
