zorvik_add_test(sha256_test
  SOURCES platform/sha256_test.cpp
  LIBS zorvik_sha256
  LABELS unit)
