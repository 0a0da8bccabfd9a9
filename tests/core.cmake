# The daemon core: quoting and the cut of outside texts, platform layer, configuration, the command's
# start-up stages, and end-to-end runs of the real binary.

zorvik_add_test(quote_test
  SOURCES base/quote_test.cpp base/capped_text_test.cpp
  LIBS zorvik_base
  LABELS unit)

# The platform layer: the path rules, files and environment on every platform
# (support/test_env.h sets variables and makes temporary directories on both);
# permission modes, FIFOs, links and signals have a test per platform.
# The signal tests raise signals from threads of their own; the lock tests
# take the reader/writer lock from several.
if(WIN32)
  set(zorvik_platform_os_tests platform/signal_windows_test.cpp platform/service_windows_test.cpp)
else()
  set(zorvik_platform_os_tests platform/fs_posix_test.cpp platform/signal_test.cpp)
endif()
zorvik_add_test(platform_test
  SOURCES platform/path_test.cpp platform/fs_test.cpp platform/rw_lock_test.cpp
    ${zorvik_platform_os_tests}
  LIBS zorvik_platform
  LABELS concurrent)

# The lock file: a second holder, in this process or another, is refused and
# learns who holds it; the lock of a killed holder is free. The test program
# runs itself as the other process.
zorvik_add_test(file_lock_test
  SOURCES platform/file_lock_test.cpp
  LIBS zorvik_platform
  LABELS concurrent)

# The SQLite library of this build, as the signing record uses it.
zorvik_add_test(sqlite_test
  SOURCES platform/sqlite_test.cpp
  LIBS SQLite::SQLite3 zorvik_platform
  LABELS unit)

zorvik_add_test(config_test
  SOURCES config/config_test.cpp
  LIBS zorvik_config
  LABELS unit)

if(TARGET zorvd_cmd)
  zorvik_add_test(cmd_test
    SOURCES cmd/startup_test.cpp cmd/config_dir_test.cpp cmd/status_test.cpp
      cmd/result_logger_test.cpp
    LIBS zorvd_cmd
    LABELS concurrent)
endif()

# End-to-end runs spawn and signal processes the POSIX way.
if(TARGET zorvd-validator AND NOT WIN32)
  # Test support shared by every concern's end-to-end tests:
  #   support/process.h             run a program, capture its output, signal it
  #   support/log_lines.h           the messages of our programs' log lines
  #   support/daemon.h              run zorvd-validator in a scratch tree, check
  #                                 its output and key file
  #   support/loopback_dispatcher.h a real HTTP dispatcher on 127.0.0.1
  # (support/gzip.h, support/text.h and support/payout_lines.h are header only.)
  add_library(zorvik_test_support STATIC
    support/process.cpp support/log_lines.cpp support/daemon.cpp support/loopback_dispatcher.cpp)
  target_include_directories(zorvik_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(zorvik_test_support
    PUBLIC zorvik_base PkgConfig::HTTPLIB Threads::Threads GTest::gtest
    PRIVATE PkgConfig::SODIUM zorvik_warnings)
  target_compile_definitions(zorvik_test_support
    PRIVATE ZORVD_VALIDATOR_PATH="$<TARGET_FILE:zorvd-validator>")
  add_dependencies(zorvik_test_support zorvd-validator)

  zorvik_add_test(daemon_e2e_test
    SOURCES cmd/daemon_e2e_test.cpp
    LIBS zorvik_test_support PkgConfig::SODIUM
    LABELS e2e)
  target_compile_definitions(daemon_e2e_test
    PRIVATE ZORVD_VALIDATOR_PATH="$<TARGET_FILE:zorvd-validator>")
  add_dependencies(daemon_e2e_test zorvd-validator)
endif()

# The daemon's whole output, held against a recorded transcript.
if(TARGET zorvik_test_support)
  zorvik_add_test(transcript_test
    SOURCES cmd/transcript_test.cpp
    LIBS zorvik_test_support PkgConfig::SODIUM
    LABELS e2e)
  target_compile_definitions(transcript_test
    PRIVATE ZORVIK_TRANSCRIPT_PATH="${CMAKE_CURRENT_SOURCE_DIR}/cmd/testdata/transcript.txt")
endif()
