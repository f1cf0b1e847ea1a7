# SPDX-License-Identifier: MIT
# Debian packages, one per install component (see install.cmake), made by
# `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/debs.sh does both):
#   libntpserver1     the shared object, named for its SONAME, with a shlibs
#                     file and ldconfig run on install and removal
#   libntpserver-dev  the header, the linker's link, the CMake package and
#                     the pkg-config file
#   ntpserve          the tool, its manual page and its systemd unit (not
#                     enabled: the upstream has to be named first)
# Their run-time dependencies come from dpkg-shlibdeps; each of the other two
# needs the library of exactly its own version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ntpserver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "libntpserver")
set(CPACK_PACKAGE_CONTACT
  "Seed 7a04d641 maintainers <maintainers@users.noreply.c-seed-7a04d641.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # NAME_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool needs the library of this very build; dpkg-shlibdeps finds it
# here, and the dependency on its package is written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")  # any later 1.x will do
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(_ntp_lib libntpserver${PROJECT_VERSION_MAJOR})
set(_ntp_same "${_ntp_lib} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_ntp_lib})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "SNTP time server inside a host application
libntpserver turns the host into an SNTP time server under the control of a
host application, synchronised to one upstream NTP server that it measures
(the host clock is never set), and reports its counters and sync state as
JSON. This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libntpserver-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${_ntp_same})
set(CPACK_COMPONENT_DEV_DESCRIPTION "SNTP time server inside a host application (development files)
libntpserver turns the host into an SNTP time server under the control of a
host application. This package holds the header, the CMake package
(find_package(ntpserver)) and the pkg-config file.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ntpserve)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS ${_ntp_same})
set(CPACK_COMPONENT_TOOL_DESCRIPTION "SNTP time server and query tool
ntpserve runs libntpserver's SNTP server in the foreground, synchronised to
one upstream NTP server, or queries a server once, printing text or JSON.
It never sets the host clock. Comes with a systemd unit, not enabled.")

# Packages for another prefix would put the library beside the system's
# without its multiarch directory and name paths that do not exist: refuse.
set(CPACK_NTPSERVER_BUILD_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian_check.cmake)

include(CPack)
