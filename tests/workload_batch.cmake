# (Named to come after core.cmake, which makes the test support library.)
# The payout-batch file: the streamed reader (in-process), and zorvik-batch
# as a process on the published test vectors in testdata/batches/.
# Linux only, like the tool (the test data path is a host path).
if(TARGET zorvik_workload AND NOT WIN32)
  zorvik_add_test(batch_file_test
    SOURCES workload/batch_file_test.cpp
    LIBS zorvik_workload zorvik_sha256
    LABELS unit)
  target_compile_definitions(batch_file_test
    PRIVATE ZORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata/batches")
  # The pipeline's test (workload.cmake) reads the vectors too where they are
  # at hand.
  target_compile_definitions(pipeline_test
    PRIVATE ZORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata/batches")
endif()
if(TARGET zorvik-batch AND TARGET zorvik_test_support)
  zorvik_add_test(batch_tool_test
    SOURCES batch/batch_tool_test.cpp
    LIBS zorvik_test_support zorvik_batchtool zorvik_workload zorvik_sha256
    LABELS e2e)
  target_compile_definitions(batch_tool_test PRIVATE
    ZORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata/batches"
    ZORVIK_BATCH_PATH="$<TARGET_FILE:zorvik-batch>")
  add_dependencies(batch_tool_test zorvik-batch)
endif()
