# Installation: the shared object (libntpserver.so.1.1.0 with SONAME
# libntpserver.so.1 and the libntpserver.so link for the linker), the header,
# ntpserve and its manual page, a CMake package (find_package(ntpserver)
# gives ntpserver::ntpserver) and a pkg-config file. Both package files find
# the installed tree relative to themselves, so a copy installed with
# `cmake --install BUILD --prefix DIR` works wherever DIR is.
include(CMakePackageConfigHelpers)

set(NTPSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ntpserver)

# An installed ntpserve finds the library it came with, not only one on the
# loader's default path (which needs no run path, and distributions want none).
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH _ntp_bin_to_lib
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(ntpserve PROPERTIES INSTALL_RPATH "$ORIGIN/${_ntp_bin_to_lib}")
endif()

install(TARGETS ntpserver ntpserve
  EXPORT ntpserverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/ntpserve.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT ntpserverTargets
  NAMESPACE ntpserver::
  DESTINATION ${NTPSERVER_CMAKE_DIR})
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
  DESTINATION ${NTPSERVER_CMAKE_DIR})

# pkg-config: the prefix is worked out from the .pc file's own place
# (${pcfiledir}) unless the directories were given as absolute paths.
set(NTPSERVER_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(NTPSERVER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(NTPSERVER_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(NTPSERVER_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _ntp_pc_to_prefix
    ${CMAKE_INSTALL_PREFIX}/${NTPSERVER_PC_DIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _ntp_pc_to_prefix "${_ntp_pc_to_prefix}")
  set(NTPSERVER_PC_PREFIX "\${pcfiledir}/${_ntp_pc_to_prefix}")
  set(NTPSERVER_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(NTPSERVER_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ntpserver.pc.in
  ${PROJECT_BINARY_DIR}/ntpserver.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ntpserver.pc DESTINATION ${NTPSERVER_PC_DIR})
