# The validator's batch source over the dispatcher link: its retry rules, and
# the source and validator against hostile batch servers on loopback.
zorvik_add_test(batch_retry_test
  SOURCES batches/retry_test.cpp
  LIBS zorvik_batches
  LABELS unit)

zorvik_add_test(batch_pacing_test
  SOURCES batches/fetch_pacing_test.cpp
  LIBS zorvik_batches
  LABELS unit)

zorvik_add_test(batch_source_test
  SOURCES batches/dispatcher_source_test.cpp
  LIBS zorvik_batches zorvik_test_servers PkgConfig::SODIUM ZLIB::ZLIB
  TESTDATA testdata/batches
  LABELS concurrent)

# The real daemon with this source.
zorvik_add_test(batch_e2e_test
  SOURCES batches/batch_e2e_test.cpp
  LIBS zorvik_test_support zorvik_test_servers zorvik_record
  PROGRAMS zorvd-validator
  TESTDATA testdata/batches
  LABELS e2e)
