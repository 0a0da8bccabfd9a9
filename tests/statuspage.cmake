# The status page: its texts and rules (pure), and its listener on loopback.
zorvik_add_test(statuspage_test
  SOURCES statuspage/history_test.cpp
  LIBS zorvik_statuspage nlohmann_json::nlohmann_json
  LABELS unit)

# Raw sockets against the listener: hostile and slow clients.
zorvik_add_test(statuspage_server_test
  SOURCES statuspage/server_test.cpp
  LIBS zorvik_statuspage
  LABELS concurrent)
