# The heartbeat loop, its ticker and the period taken from the registration
# answer, against a real HTTP server on loopback.
zorvik_add_test(heartbeat_test
  SOURCES heartbeat/heartbeat_test.cpp
  LIBS zorvik_heartbeat zorvik_test_servers
  LABELS concurrent)
# Registering again after a refused heartbeat.
zorvik_add_test(reregister_test
  SOURCES heartbeat/reregister_test.cpp
  LIBS zorvik_heartbeat zorvik_test_servers
  LABELS concurrent)
