# The dispatcher link: JSON form of the records, and the client against real
# servers on loopback.

zorvik_add_test(dispatcher_messages_test
  SOURCES dispatcher/messages_test.cpp
  LIBS zorvik_dispatcher
  LABELS unit)

# The test servers use POSIX sockets.
if(NOT WIN32)
  add_library(zorvik_test_servers STATIC dispatcher/test_servers.cpp)
  target_include_directories(zorvik_test_servers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(zorvik_test_servers PUBLIC PkgConfig::HTTPLIB Threads::Threads
    PRIVATE zorvik_warnings)

  zorvik_add_test(dispatcher_client_test
    SOURCES dispatcher/client_test.cpp
    LIBS zorvik_dispatcher zorvik_test_servers ZLIB::ZLIB
    LABELS concurrent)
endif()

# The real daemon against a loopback dispatcher (support library from the
# core's fragment, included before this one).
if(TARGET zorvd-validator AND TARGET zorvik_test_support)
  zorvik_add_test(registration_e2e_test
    SOURCES dispatcher/registration_e2e_test.cpp
    LIBS zorvik_test_support
    LABELS e2e)
  target_compile_definitions(registration_e2e_test
    PRIVATE ZORVD_VALIDATOR_PATH="$<TARGET_FILE:zorvd-validator>")
  add_dependencies(registration_e2e_test zorvd-validator)
endif()
