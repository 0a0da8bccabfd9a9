# What ships the node on Linux: install rules for the service's files and the
# documentation, and the Debian package (cpack -G DEB in the build tree).
#
# Installed tree, relative to the prefix (component "node" unless named):
#   bin/zorvd-validator
#   bin/zorvik-batch                            (tools/batch)
#   bin/zorvik-node                             (tools/node)
#   bin/zorvik-dispatcher                       component "dev", not packaged
#   lib/systemd/system/zorvd-validator.service
#   etc/default/zorvd-validator                 /etc/default/... for the prefix /usr
#   share/doc/zorvd-validator/README.md, LICENSE
#   share/doc/zorvd-validator/docs/*.md, *.png  the guides and their pictures, laid out
#                                               as in the source tree, so that the
#                                               README's links to them still work
#
# The package holds component "node" only: zorvd-validator_<version>_amd64.deb.

install(CODE "
  set(ZORVIK_UNIT_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/systemd/zorvd-validator.service.in\")
  set(ZORVIK_ENV_EXAMPLE \"${PROJECT_SOURCE_DIR}/packaging/debian/zorvd-validator.default\")
  set(ZORVIK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ZORVIK_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(ZORVIK_WORK_DIR \"${PROJECT_BINARY_DIR}/packaging\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallServiceFiles.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Whatever docs/ holds when installing: a new guide needs no change here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvd-validator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zorvik developers")
set(CPACK_PACKAGE_CONTACT "Zorvik developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zorvik validator node")
set(CPACK_PACKAGE_DESCRIPTION "The daemon a compute provider of the Zorvik pool leaves running:
it registers with the pool's dispatcher, sends heartbeats and validates
payout batches with its Ed25519 validator key. Runs as the systemd service
zorvd-validator (installed disabled) and reports its health in
/var/lib/zorvd-validator/Zorvik/status.json.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Only the node's component; the development tools stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};node;/")
# Install with DESTDIR and the prefix /usr, so that the install script sees
# the real prefix and puts the environment file under /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zorvik.network")
# The libraries come from dpkg-shlibdeps; adduser is for the maintainer script.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
