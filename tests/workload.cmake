# The workloads: the payout-line form and root, verification, signing and
# runs of the validator; the registry's scheduling loop.
zorvik_add_test(workload_test
  SOURCES workload/payout_test.cpp workload/validator_test.cpp
  LIBS zorvik_workload zorvik_sha256 PkgConfig::SODIUM
  LABELS concurrent)
# The fast lane of a batch file's payouts against the general reader.
zorvik_add_test(line_lanes_test
  SOURCES workload/line_lanes_test.cpp
  LIBS zorvik_workload zorvik_sha256
  LABELS unit)
# The ordered pipeline against the general reader, and on the published test
# vectors where they are at hand (not on Windows).
zorvik_add_test(pipeline_test
  SOURCES workload/pipeline_test.cpp
  LIBS zorvik_workload zorvik_sha256
  TESTDATA testdata/batches
  LABELS concurrent)
zorvik_add_test(registry_test
  SOURCES workload/registry_test.cpp
  LIBS zorvik_workload
  LABELS concurrent)

# The real daemon against a loopback dispatcher.
zorvik_add_test(workload_e2e_test
  SOURCES workload/workload_e2e_test.cpp
  LIBS zorvik_test_support
  PROGRAMS zorvd-validator
  LABELS e2e)
