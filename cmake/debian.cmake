# SPDX-License-Identifier: MIT
# Debian packages, one per install component (see install.cmake), made by
# `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/debs.sh does both, with Debian's hardening flags, and leaves out
# the maintainer scripts that cpack writes to run ldconfig: the trigger does
# that):
#   libntpserver1     the shared object, named for its SONAME, with a shlibs
#                     file, a symbols file of its ten functions and the
#                     ldconfig trigger
#   libntpserver-dev  the header, the linker's link, the CMake package and
#                     the pkg-config file
#   ntpserve          the tool, its manual page and its systemd unit (not
#                     enabled: the upstream has to be named first)
#   python3-ntpserver the Python binding for the system's Python 3, laid out
#                     by the binding's own build backend as pip installs it,
#                     byte-compiled by its postinst and cleaned by its prerm
# Their run-time dependencies come from dpkg-shlibdeps; libntpserver-dev and
# ntpserve need the library of exactly their own version, python3-ntpserver
# any 1.x from it on. Without a Python 3 interpreter the build makes the
# first three only.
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

# Each package carries the licence (copyright, in the machine-readable
# format) and the changelog in its own doc directory. Only the packages:
# a plain `cmake --install` leaves them out (EXCLUDE_FROM_ALL), while
# cpack installs each component by name and so takes them.
set(_ntp_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_ntp_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${_ntp_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND ${NTPSERVER_GZIP} -9 -n -c ${_ntp_debian}/changelog > ${_ntp_changelog}
  DEPENDS ${_ntp_debian}/changelog VERBATIM)
add_custom_target(ntpserver_debian_changelog ALL DEPENDS ${_ntp_changelog})
find_package(Python3 COMPONENTS Interpreter)
set(_ntp_packages runtime=${_ntp_lib} dev=libntpserver-dev tool=ntpserve)
if(Python3_Interpreter_FOUND)
  list(APPEND CPACK_COMPONENTS_ALL python)
  list(APPEND _ntp_packages python=python3-ntpserver)
endif()
foreach(_ntp_pair IN LISTS _ntp_packages)
  string(REGEX REPLACE "=.*" "" _ntp_component ${_ntp_pair})
  string(REGEX REPLACE ".*=" "" _ntp_package ${_ntp_pair})
  install(FILES ${_ntp_debian}/copyright ${_ntp_changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_ntp_package}
    COMPONENT ${_ntp_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_ntp_lib})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
configure_file(${_ntp_debian}/${_ntp_lib}.triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
configure_file(${_ntp_debian}/${_ntp_lib}.symbols ${PROJECT_BINARY_DIR}/debian/symbols COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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

# The binding's version is the library's: a build with the two apart is
# refused here, before any package could carry them.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/ntpserver/__init__.py _ntp_py_version
  REGEX "^__version__ = ")
if(NOT _ntp_py_version MATCHES "^__version__ = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/ntpserver/__init__.py says ${_ntp_py_version}, "
    "the library is ${PROJECT_VERSION}")
endif()
set(_ntp_python ${PROJECT_BINARY_DIR}/debian/python3)
if(Python3_Interpreter_FOUND)
  add_custom_command(OUTPUT ${_ntp_python}/ntpserver/__init__.py
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_ntp_python}
    COMMAND ${Python3_EXECUTABLE} -B ${PROJECT_SOURCE_DIR}/python/ntpserver_build.py ${_ntp_python}
    DEPENDS ${PROJECT_SOURCE_DIR}/python/ntpserver/__init__.py
            ${PROJECT_SOURCE_DIR}/python/ntpserver_build.py
    VERBATIM)
  add_custom_target(ntpserver_python_package ALL DEPENDS ${_ntp_python}/ntpserver/__init__.py)
  install(DIRECTORY ${_ntp_python}/ DESTINATION lib/python3/dist-packages
    COMPONENT python EXCLUDE_FROM_ALL)

  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ntpserver)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
  # Any 1.x library from this one on: the binding calls the ten functions only.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${_ntp_lib} (>= ${PROJECT_VERSION})")
  # Byte-compiled on install (postinst: py3compile), its byte code removed
  # on removal (prerm: py3clean), as Debian's Python packages do: a purge
  # leaves no __pycache__ behind, nor what an import as root wrote there.
  foreach(_ntp_script postinst prerm)
    configure_file(${_ntp_debian}/python3-ntpserver.${_ntp_script}
      ${PROJECT_BINARY_DIR}/debian/python3-ntpserver/${_ntp_script} COPYONLY)
    list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${PROJECT_BINARY_DIR}/debian/python3-ntpserver/${_ntp_script})
  endforeach()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "SNTP time server inside a host application (Python 3 binding)
libntpserver turns the host into an SNTP time server under the control of a
host application. This package holds its Python 3 binding, the module
ntpserver (ctypes, standard library only).")
endif()

# Packages for another prefix would put the library beside the system's
# without its multiarch directory and name paths that do not exist: refuse.
set(CPACK_NTPSERVER_BUILD_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian_check.cmake)

include(CPack)
