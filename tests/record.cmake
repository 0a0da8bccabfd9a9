# The signing record, its interchange file and the batch ledger of earlier
# versions; the batch source's retry rules.
zorvik_add_test(signing_record_test
  SOURCES record/signing_record_test.cpp record/legacy_ledger_test.cpp
  LIBS zorvik_record SQLite::SQLite3
  LABELS unit)
