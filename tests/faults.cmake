# Fault injection: the dispatcher client and the real daemon against loopback
# peers that misbehave (reset, flood, loop, nest, refuse, untrusted TLS, flap),
# bad key and state paths, and signals at awkward moments. Every server
# listens on 127.0.0.1; every run is bounded in time.
zorvik_add_test(fault_client_test
  SOURCES faults/client_faults_test.cpp
  LIBS zorvik_dispatcher zorvik_fault_support ZLIB::ZLIB
  LABELS concurrent)

# The real daemon: registration and heartbeat faults, a flapping dispatcher,
# key and state paths, signals.
foreach(name IN ITEMS daemon key signal)
  zorvik_add_test(fault_${name}_test
    SOURCES faults/${name}_faults_test.cpp
    LIBS zorvik_fault_support
    PROGRAMS zorvd-validator
    LABELS e2e)
endforeach()

# Hostile answer bodies through the real daemon: its log lines and status
# file; a refused registration.
zorvik_add_test(fault_answer_test
  SOURCES faults/answer_faults_test.cpp
  LIBS zorvik_base zorvik_fault_support ZLIB::ZLIB
  PROGRAMS zorvd-validator
  LABELS e2e)
