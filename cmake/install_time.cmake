# SPDX-License-Identifier: MIT
# Runs during `cmake --install` (see install.cmake): writes the pkg-config
# file and the systemd unit for the prefix of this install into NTP_OUT.
# Given: NTP_OUT, NTP_TEMPLATES, NTP_LIBDIR, NTP_INCLUDEDIR, NTP_BINDIR,
# PROJECT_VERSION and, from cmake --install, CMAKE_INSTALL_PREFIX.
get_filename_component(NTPSERVER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)

# A directory as pkg-config should name it: under ${prefix} when relative.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${NTP_${dir}}")
    set(NTPSERVER_PC_${dir} "${NTP_${dir}}")
  else()
    set(NTPSERVER_PC_${dir} "\${prefix}/${NTP_${dir}}")
  endif()
endforeach()

if(IS_ABSOLUTE "${NTP_BINDIR}")
  set(NTPSERVE_PATH "${NTP_BINDIR}/ntpserve")
else()
  set(NTPSERVE_PATH "${NTPSERVER_PC_PREFIX}/${NTP_BINDIR}/ntpserve")
endif()

foreach(template IN LISTS NTP_TEMPLATES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  configure_file("${template}" "${NTP_OUT}/${name}" @ONLY)
endforeach()
