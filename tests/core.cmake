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

zorvik_add_test(cmd_test
  SOURCES cmd/startup_test.cpp cmd/config_dir_test.cpp cmd/status_test.cpp
    cmd/result_logger_test.cpp
  LIBS zorvd_cmd
  LABELS concurrent)

# End-to-end runs of the real binary (support library: tests/CMakeLists.txt).
zorvik_add_test(daemon_e2e_test
  SOURCES cmd/daemon_e2e_test.cpp
  LIBS zorvik_test_support PkgConfig::SODIUM
  PROGRAMS zorvd-validator
  LABELS e2e)

# The daemon's whole output, held against a recorded transcript
# (tests/cmd/testdata/transcript.txt).
zorvik_add_test(transcript_test
  SOURCES cmd/transcript_test.cpp
  LIBS zorvik_test_support PkgConfig::SODIUM
  TESTDATA tests/cmd/testdata
  LABELS e2e)
