# The whole system offline: the local dispatcher (tools/dispatcher) on its
# own, and the real node against the real dispatcher, both as processes on
# loopback (support library: tests/CMakeLists.txt).
zorvik_add_test(dispatcher_tool_test
  SOURCES system/dispatcher_tool_test.cpp
  LIBS zorvik_localdispatcher
  TESTDATA testdata/batches
  LABELS unit)

zorvik_add_test(dispatcher_http_test
  SOURCES system/dispatcher_http_test.cpp
  LIBS zorvik_system_support zorvik_dispatcher zorvik_localdispatcher nlohmann_json::nlohmann_json
  LABELS e2e)

# Batch files handed out and attestations checked, over HTTP.
zorvik_add_test(dispatcher_batches_test
  SOURCES system/dispatcher_batches_test.cpp
  LIBS zorvik_system_support zorvik_dispatcher zorvik_workload nlohmann_json::nlohmann_json
    PkgConfig::SODIUM
  TESTDATA testdata/batches
  LABELS e2e)

zorvik_add_test(node_system_test
  SOURCES system/node_system_test.cpp
  LIBS zorvik_system_support nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  LABELS e2e)

# The batch flow end to end: nodes fetch, verify, sign and attest the test
# vectors that the dispatcher hands out.
zorvik_add_test(batch_flow_test
  SOURCES system/batch_flow_test.cpp
  LIBS zorvik_system_support zorvik_base nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  TESTDATA testdata/batches
  LABELS e2e)

# A node behind nginx, which compresses the batch on the wire.
zorvik_add_test(nginx_test
  SOURCES system/nginx_test.cpp
  LIBS zorvik_system_support zorvik_workload nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  LABELS e2e)

# The signing record while nodes are killed in the middle of signing.
zorvik_add_test(record_kill_test
  SOURCES system/record_kill_test.cpp
  LIBS zorvik_system_support zorvik_record zorvik_workload zorvik_sha256
       nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  LABELS e2e)

# The node's status file as a monitoring script reads it.
zorvik_add_test(status_file_test
  SOURCES system/status_file_test.cpp
  LIBS zorvik_system_support nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  LABELS e2e)

# The status page, metrics and re-registration of the node against the
# dispatcher.
zorvik_add_test(status_page_test
  SOURCES system/status_page_test.cpp
  LIBS zorvik_system_support zorvik_platform nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  LABELS e2e)

# The page in headless Chromium and the metrics in Prometheus. Labelled
# "browser": the plain build runs them once; the sanitizer stages do not.
zorvik_add_test(browser_test
  SOURCES system/browser_test.cpp
  LIBS zorvik_system_support zorvik_platform nlohmann_json::nlohmann_json
  PROGRAMS zorvd-validator
  DEFINITIONS ZORVIK_ARTIFACT_DIR="${CMAKE_CURRENT_BINARY_DIR}"
  LABELS browser)
