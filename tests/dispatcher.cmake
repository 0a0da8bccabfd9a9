# The dispatcher link: JSON form of the records, and the client (over the
# HTTP transport) against real servers on loopback.
zorvik_add_test(dispatcher_messages_test
  SOURCES dispatcher/messages_test.cpp
  LIBS zorvik_dispatcher
  LABELS unit)

zorvik_add_test(dispatcher_client_test
  SOURCES dispatcher/client_test.cpp
  LIBS zorvik_dispatcher zorvik_test_servers ZLIB::ZLIB
  LABELS concurrent)

# The real daemon against a loopback dispatcher.
zorvik_add_test(registration_e2e_test
  SOURCES dispatcher/registration_e2e_test.cpp
  LIBS zorvik_test_support
  PROGRAMS zorvd-validator
  LABELS e2e)
