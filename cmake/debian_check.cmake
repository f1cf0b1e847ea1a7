# SPDX-License-Identifier: MIT
# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_NTPSERVER_BUILD_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "Debian packages come from a build configured with -DCMAKE_INSTALL_PREFIX=/usr, "
    "not ${CPACK_NTPSERVER_BUILD_PREFIX}: scripts/debs.sh configures one and makes them")
endif()
