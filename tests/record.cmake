# The signing record, its interchange file and the batch ledger of earlier
# versions.
zorvik_add_test(signing_record_test
  SOURCES record/signing_record_test.cpp record/legacy_ledger_test.cpp
  LIBS zorvik_record SQLite::SQLite3
  LABELS unit)

# zorvik-node as a process.
zorvik_add_test(node_tool_test
  SOURCES node/node_tool_test.cpp
  LIBS zorvik_test_support zorvik_record
  PROGRAMS zorvik-node
  LABELS e2e)
