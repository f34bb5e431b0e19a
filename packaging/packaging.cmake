# cmake --install and the Debian package (cpack in the build directory gives
# tarvelin_<version>_amd64.deb).
#
# The layout is Debian's and fixed, because the systemd unit names its paths:
# binary /usr/bin/tarvelin, settings /etc/tarvelin/env, unit
# /lib/systemd/system/tarvelin.service (Debian 12 keeps package units in
# /lib), documents in /usr/share/doc/tarvelin. CMAKE_INSTALL_PREFIX is not
# used; DESTDIR=... stages an install elsewhere.

set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_gen ${PROJECT_BINARY_DIR}/packaging)
set(_doc /usr/share/doc/tarvelin)

# Debian wants the changelog compressed to the maximum, without a time stamp.
file(MAKE_DIRECTORY ${_gen})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/deb/changelog)
execute_process(COMMAND gzip -9nc ${_pkg}/deb/changelog
  OUTPUT_FILE ${_gen}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

# Directories as Debian wants them whatever the umask of the packager.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tarvelin RUNTIME DESTINATION /usr/bin)
# The compiler's version notes (.comment) are of no use in the shipped
# binary; Debian's own packages drop them too. Runs after the strip of
# CPACK_STRIP_FILES.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
  \"\$ENV{DESTDIR}/usr/bin/tarvelin\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${_pkg}/tarvelin.service DESTINATION /lib/systemd/system)
# The example always comes up to date; the settings are made from it only
# where there are none, so an install never replaces an edited file (or a
# link to one). The package's staging directory is empty, so the package
# ships both.
install(FILES ${_pkg}/env.example DESTINATION /etc/tarvelin)
install(CODE "set(_env \"\$ENV{DESTDIR}/etc/tarvelin/env\")
  if(EXISTS \"\${_env}\" OR IS_SYMLINK \"\${_env}\")
    message(STATUS \"Kept: \${_env}\")
  else()
    # Root alone reads it: it holds the database password, and systemd reads
    # it as root before the service drops its privileges.
    # file(INSTALL) puts DESTDIR in front of the destination itself.
    file(INSTALL \"${_pkg}/env.example\" DESTINATION /etc/tarvelin
      RENAME env PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()")
# The documents keep their links: the installed copies point at each other.
include(${_pkg}/installed_docs.cmake)
install(FILES ${_gen}/README.md ${_gen}/operations.md docs/openapi.yaml sql/schema.sql
  ${_pkg}/deb/copyright ${_gen}/changelog.gz DESTINATION ${_doc})
install(FILES ${_pkg}/deb/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME tarvelin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only HTTP/JSON reports on service cases")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A small service that answers paged, filtered lists and summary counts of
one partner company's service cases from the MariaDB/MySQL table
service_cases, over HTTP with JSON answers open to every origin. It never
writes to the database. Ships a sandboxed systemd unit; settings live in
/etc/tarvelin/env.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tarvelin maintainers <maintainers@tarvelin.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library packages come from dpkg-shlibdeps (libmariadb3, libjwt-gnutls0,
# libjansson4, libgnutls30, libstdc++6, ...);
# tzdata is read at start-up for DB_LOC.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server")
# conffiles keeps an edited /etc/tarvelin/env across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/deb/conffiles ${_pkg}/deb/postinst ${_pkg}/deb/prerm ${_pkg}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
