zorvik_add_test(base_test
  SOURCES base/json_write_test.cpp base/base_test.cpp base/rfc3339_test.cpp base/ascii_test.cpp
    base/json_lexer_test.cpp
  LIBS zorvik_base
  LABELS concurrent)
