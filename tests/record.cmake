# The signing record, its interchange file and the batch ledger of earlier
# versions; the batch source's retry rules.
zorvik_add_test(signing_record_test
  SOURCES record/signing_record_test.cpp record/legacy_ledger_test.cpp
  LIBS zorvik_record SQLite::SQLite3
  LABELS unit)

# zorvik-node as a process.
if(TARGET zorvik-node AND TARGET zorvik_test_support)
  zorvik_add_test(node_tool_test
    SOURCES node/node_tool_test.cpp
    LIBS zorvik_test_support zorvik_record
    LABELS e2e)
  target_compile_definitions(node_tool_test PRIVATE
    ZORVIK_NODE_TOOL_PATH="$<TARGET_FILE:zorvik-node>")
  add_dependencies(node_tool_test zorvik-node)
endif()
