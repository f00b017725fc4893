# The Debian package tlmd, made by CPack from what `cmake --install` lays out
# under the prefix /usr: `cpack -G DEB` in the build directory, or
# `cmake --build build --target package-deb`.
#
# The install step runs with DESTDIR set to CPack's staging tree (so it
# places /etc and /var under it and changes nothing on this machine) and the
# prefix /usr, so the package holds /usr/sbin/tlmd, /usr/bin/tlm,
# /usr/lib/systemd/system/tlmd.service, /etc/tlmd, /var/lib/tlmd and
# /var/log/tlmd. The maintainer scripts of packaging/debian create the user
# and hand it its directories at installation instead.

set(TLMD_PACKAGE_MAINTAINER "tlmd developers <tlmd@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tlmd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TLMD_PACKAGE_MAINTAINER}")
# The install step sees the prefix /usr and DESTDIR the staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network licence server")
# Lines of the long description as dpkg shows them: under 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tlmd grants tokens of named features to client applications over UDP,\n"
    "up to each pack's count. It queues clients that will wait, holds the\n"
    "tokens of departed clients, buries silent clients, applies a site\n"
    "reservation file and an address filter, and runs alone or as a\n"
    "redundant group with a quorum-elected master.\n"
    "\n"
    "This package holds the server (a systemd service), the tlm command-line\n"
    "tool, and the client library libtlm with its headers, pkg-config file\n"
    "and CMake package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TLMD_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Depends from the libraries the binaries link, where dpkg-shlibdeps is at
# hand; the shlibs file tells other packages which package has libtlm.so.5,
# and the trigger has ldconfig run once the library is in place.
find_program(TLMD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TLMD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# Every file under /etc is a conffile: dpkg keeps an administrator's edits.
set(TLMD_PACKAGE_CONTROL ${CMAKE_BINARY_DIR}/packaging/debian)
file(MAKE_DIRECTORY ${TLMD_PACKAGE_CONTROL})
file(WRITE ${TLMD_PACKAGE_CONTROL}/conffiles
     "/etc/logrotate.d/tlmd\n/etc/tlmd/Orva LM.ini\n/etc/tlmd/packs.txt\n"
     "/etc/tlmd/reservations.txt\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TLMD_PACKAGE_CONTROL}/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/triggers
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The files only the package carries (cmake/package_files.cmake): copyright,
# changelog, lintian overrides.
set(TLMD_PACKAGE_COPYRIGHT ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
    CACHE FILEPATH "The copyright file of the Debian package")
# CPack hands its scripts only the CPACK_ variables.
set(CPACK_TLMD_COPYRIGHT ${TLMD_PACKAGE_COPYRIGHT})
set(CPACK_TLMD_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_TLMD_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_files.cmake)

include(CPack)

add_custom_target(package-deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian package tlmd"
  VERBATIM)
add_dependencies(package-deb tlmd tlm_tool tlm tlm_static tlmd_man)
