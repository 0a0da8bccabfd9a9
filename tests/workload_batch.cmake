# The payout-batch file: the streamed reader (in-process), and zorvik-batch
# as a process on the published test vectors in testdata/batches/. Linux
# only, like the tool (the test data path is a host path).
zorvik_add_test(batch_file_test
  SOURCES workload/batch_file_test.cpp
  LIBS zorvik_workload zorvik_sha256
  TESTDATA testdata/batches
  LABELS unit)
zorvik_add_test(batch_tool_test
  SOURCES batch/batch_tool_test.cpp
  LIBS zorvik_test_support zorvik_batchtool zorvik_workload zorvik_sha256
  PROGRAMS zorvik-batch
  TESTDATA testdata/batches
  LABELS e2e)
