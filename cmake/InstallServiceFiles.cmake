# Runs at install time (install(SCRIPT)), from cmake --install and from cpack:
# installs the systemd unit and the example environment file with paths that
# follow the prefix being installed into, which is only known now.
#
# Set by the install(CODE) before it: ZORVIK_UNIT_TEMPLATE, ZORVIK_ENV_EXAMPLE,
# ZORVIK_BINDIR and ZORVIK_DOCDIR (relative to the prefix), ZORVIK_WORK_DIR.
#
# Configuration goes where GNUInstallDirs puts it: /etc for the prefix /usr,
# <prefix>/etc otherwise; so the package installs /etc/default/zorvd-validator
# and a test prefix keeps everything below itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zorvik_sysconfdir "/etc")
else()
  set(zorvik_sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(ZORVIK_ENV_FILE "${zorvik_sysconfdir}/default/zorvd-validator")
set(ZORVIK_EXEC "${CMAKE_INSTALL_PREFIX}/${ZORVIK_BINDIR}/zorvd-validator")
set(ZORVIK_DOCDIR "${CMAKE_INSTALL_PREFIX}/${ZORVIK_DOCDIR}")

# One work directory per destination: cmake --install and cpack may run at
# the same time with different prefixes.
string(MD5 zorvik_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(zorvik_unit "${ZORVIK_WORK_DIR}/${zorvik_dest}/zorvd-validator.service")
configure_file("${ZORVIK_UNIT_TEMPLATE}" "${zorvik_unit}" @ONLY)

file(INSTALL "${zorvik_unit}"
  DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Root's alone: the dispatcher's URL in it may carry a password, and systemd
# reads it as root before the node starts.
file(INSTALL "${ZORVIK_ENV_EXAMPLE}"
  DESTINATION "${zorvik_sysconfdir}/default"
  RENAME zorvd-validator
  PERMISSIONS OWNER_READ OWNER_WRITE)
