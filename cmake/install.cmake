# SPDX-License-Identifier: MIT
# Installation: the shared object (libntpserver.so.1.1.0 with SONAME
# libntpserver.so.1 and the libntpserver.so link for the linker), the header,
# ntpserve and its manual page and systemd unit, a CMake package
# (find_package(ntpserver) gives ntpserver::ntpserver) and a pkg-config file.
# The CMake package finds the installed tree relative to itself and the
# pkg-config file names the prefix of the install, so a copy installed with
# `cmake --install BUILD --prefix DIR` works wherever DIR is.
#
# Three components, one Debian package each (cmake/debian.cmake): runtime
# (the shared object and its SONAME link), dev (the header, the linker's
# link, the CMake package and the pkg-config file) and tool (ntpserve, its
# manual page and unit, and the CMake target ntpserver::ntpserve, which the
# package's config file includes only where it is installed).
include(CMakePackageConfigHelpers)

set(NTPSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ntpserver)

# An installed ntpserve finds the library it came with, not only one on the
# loader's default path (which needs no run path, and distributions want none).
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH _ntp_bin_to_lib
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ntpserve PROPERTIES INSTALL_RPATH "$ORIGIN/${_ntp_bin_to_lib}")
endif()

install(TARGETS ntpserver
  EXPORT ntpserverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(TARGETS ntpserve
  EXPORT ntpserveTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# The manual page goes in compressed, as man reads it and as Debian wants it
# (gzip -n: no name or time inside, so the same page gives the same bytes).
find_program(NTPSERVER_GZIP gzip REQUIRED)
set(NTPSERVER_MAN_GZ ${PROJECT_BINARY_DIR}/ntpserve.1.gz)
add_custom_command(OUTPUT ${NTPSERVER_MAN_GZ}
  COMMAND ${NTPSERVER_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/ntpserve.1 > ${NTPSERVER_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/ntpserve.1 VERBATIM)
add_custom_target(ntpserve_manual ALL DEPENDS ${NTPSERVER_MAN_GZ})
install(FILES ${NTPSERVER_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

install(EXPORT ntpserverTargets
  NAMESPACE ntpserver::
  DESTINATION ${NTPSERVER_CMAKE_DIR} COMPONENT dev)
install(EXPORT ntpserveTargets
  NAMESPACE ntpserver::
  DESTINATION ${NTPSERVER_CMAKE_DIR} COMPONENT tool)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ntpserverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ntpserverConfig.cmake
  INSTALL_DESTINATION ${NTPSERVER_CMAKE_DIR})
# The interface is C with one SONAME per major version, so any 1.x
# satisfies a request for 1.y with y <= x.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ntpserverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ntpserverConfig.cmake
  ${PROJECT_BINARY_DIR}/ntpserverConfigVersion.cmake
  DESTINATION ${NTPSERVER_CMAKE_DIR} COMPONENT dev)

# Two files name the installed tree, so they are written when it is
# installed, with that install's prefix (`cmake --install BUILD --prefix DIR`
# included) made absolute and normal: the pkg-config file, so that --cflags
# and --libs print plain paths such as -I/opt/ntpserver/include (a tree moved
# after installing is found with `pkg-config --define-prefix`), and the
# systemd unit, which names the installed ntpserve.
set(NTPSERVER_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(_ntp_generated ${PROJECT_BINARY_DIR}/install-time)
install(CODE "
  set(NTP_OUT \"${_ntp_generated}\")
  set(NTP_TEMPLATES \"${CMAKE_CURRENT_LIST_DIR}/ntpserver.pc.in;${PROJECT_SOURCE_DIR}/packaging/ntpserve.service.in\")
  set(NTP_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(NTP_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(NTP_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_time.cmake\")
" ALL_COMPONENTS)
install(FILES ${_ntp_generated}/ntpserver.pc DESTINATION ${NTPSERVER_PC_DIR} COMPONENT dev)
# systemd reads units from lib/systemd/system under /usr and /usr/local;
# from any other prefix, link the unit into /etc/systemd/system.
install(FILES ${_ntp_generated}/ntpserve.service DESTINATION lib/systemd/system COMPONENT tool)
