# The validator's batch source over the dispatcher link: its retry rules, and
# the source and validator against hostile batch servers on loopback.
if(TARGET zorvik_batches)
  zorvik_add_test(batch_retry_test
    SOURCES batches/retry_test.cpp
    LIBS zorvik_batches
    LABELS unit)
endif()

if(TARGET zorvik_batches AND TARGET zorvik_test_servers)
  zorvik_add_test(batch_source_test
    SOURCES batches/dispatcher_source_test.cpp
    LIBS zorvik_batches zorvik_test_servers PkgConfig::SODIUM ZLIB::ZLIB
    LABELS concurrent)
  target_compile_definitions(batch_source_test
    PRIVATE ZORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata/batches")
endif()

# The real daemon with this source.
if(TARGET zorvd-validator AND TARGET zorvik_test_support AND TARGET zorvik_test_servers)
  zorvik_add_test(batch_e2e_test
    SOURCES batches/batch_e2e_test.cpp
    LIBS zorvik_test_support zorvik_test_servers zorvik_record
    LABELS e2e)
  target_compile_definitions(batch_e2e_test
    PRIVATE ZORVIK_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata/batches")
  add_dependencies(batch_e2e_test zorvd-validator)
endif()
