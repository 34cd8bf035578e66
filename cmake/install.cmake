# Install rules, in components an integrator or a package takes apart:
#
#   agent     orvane and orvane-notify, the shipped models as the defaults
#             of the configuration directory, the empty diagnostics and
#             certificate directories, the service files
#   sdk       what a device function library is built against: dev_iface.h,
#             the store's header and link name, orvane-dev.pc (its version
#             is the device interface's ABI version)
#   platform  the host stand-ins a device brings of its own: the store
#             (libtavel and the tavel tool), the host device library, ethcmd,
#             the DHCP client hooks
#   tools     the test ACS
#
#   cmake --install build --prefix /usr --component agent   (DESTDIR honoured)
#
# The agent's fixed paths (/etc/Orvane/..., /lib/libdev.so, /var/lib/tavel)
# are its defaults: with the prefix /usr everything lands on them; another
# prefix moves the configuration under its etc/ and the service files say
# so. Nothing installed names the build tree.
include(GNUInstallDirs)

# Each directory may be set when configuring (-DORVANE_INSTALL_..._DIR=);
# otherwise it follows the prefix.
macro(default_dir var value)
  if(NOT ${var})
    set(${var} ${value})
  endif()
endmacro()
# configuration, diagnostics and certificate directories
default_dir(ORVANE_INSTALL_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/Orvane)
# the device function library (the agent's default is /lib/libdev.so)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  default_dir(ORVANE_INSTALL_LIBDEV_DIR /lib)
else()
  default_dir(ORVANE_INSTALL_LIBDEV_DIR ${CMAKE_INSTALL_FULL_LIBDIR})
endif()
# cpe.log of the service
default_dir(ORVANE_INSTALL_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/orvane)
# the agent's state outside the store (the ACS settings of a DHCP lease)
default_dir(ORVANE_INSTALL_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/orvane)
# helper programs of the service
default_dir(ORVANE_INSTALL_HELPER_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvane)

# The device interface's ABI version, read from the header itself.
file(STRINGS ${CMAKE_SOURCE_DIR}/platform/include/dev_iface.h abi_line
     REGEX "^#define ORVANE_DEV_ABI_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" ORVANE_DEV_ABI_VERSION "${abi_line}")

# Installed programs find libtavel in the library directory; only a
# directory the linker does not search anyway is written into them.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} libdir_is_system)
if(libdir_is_system EQUAL -1)
  set(installed_rpath ${CMAKE_INSTALL_FULL_LIBDIR})
else()
  set(installed_rpath "")
endif()
foreach(t orvane orvane-notify tavel_tool ethcmd dev orvane-dhcp-acs)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "${installed_rpath}")
  endif()
endforeach()

# ---- agent ---------------------------------------------------------------
install(TARGETS orvane orvane-notify RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/data/conf/param.xml ${CMAKE_SOURCE_DIR}/data/conf/param_tr181.xml
        DESTINATION ${ORVANE_INSTALL_CONF_DIR}/conf COMPONENT agent)
install(DIRECTORY DESTINATION ${ORVANE_INSTALL_CONF_DIR}/diagnostics COMPONENT agent)
install(DIRECTORY DESTINATION ${ORVANE_INSTALL_CONF_DIR}/cert COMPONENT agent)

# The service: a systemd unit and a SysV/busybox init script, both told the
# directories of this installation.
set(ORVANE_SBIN ${CMAKE_INSTALL_FULL_SBINDIR})
set(ORVANE_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(ORVANE_ETC ${ORVANE_INSTALL_CONF_DIR})
set(ORVANE_LOG ${ORVANE_INSTALL_LOG_DIR})
set(ORVANE_STATE ${ORVANE_INSTALL_STATE_DIR})
set(ORVANE_HELPERS ${ORVANE_INSTALL_HELPER_DIR})
set(ORVANE_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/orvane)
set(ORVANE_LIBDEV_PATH ${ORVANE_INSTALL_LIBDEV_DIR}/libdev.so)
set(svc ${CMAKE_BINARY_DIR}/packaging)
foreach(f orvane.service orvane.init orvane-run orvane.default udhcpc.script dhclient-exit-hook)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${f}.in ${svc}/${f} @ONLY)
endforeach()
# systemd's own unit directory under the prefix /usr (Debian 12: /lib/systemd/system).
set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT CMAKE_CROSSCOMPILING)
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  if(systemd_unit_dir)
    set(unit_dir ${systemd_unit_dir})
  endif()
endif()
default_dir(ORVANE_INSTALL_UNIT_DIR ${unit_dir})
install(FILES ${svc}/orvane.service DESTINATION ${ORVANE_INSTALL_UNIT_DIR} COMPONENT agent)
install(PROGRAMS ${svc}/orvane.init DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d
        RENAME orvane COMPONENT agent)
install(PROGRAMS ${svc}/orvane-run DESTINATION ${ORVANE_INSTALL_HELPER_DIR} COMPONENT agent)
# ACS URL and credentials: a secret, so the owner's alone.
install(FILES ${svc}/orvane.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME orvane PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT agent)

# ---- sdk -----------------------------------------------------------------
install(FILES ${CMAKE_SOURCE_DIR}/platform/include/dev_iface.h
              ${CMAKE_SOURCE_DIR}/platform/tavel/tavel.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane COMPONENT sdk)
configure_file(${CMAKE_SOURCE_DIR}/packaging/orvane-dev.pc.in
               ${svc}/orvane-dev.pc @ONLY)
install(FILES ${svc}/orvane-dev.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)

# ---- platform ------------------------------------------------------------
set_target_properties(tavel PROPERTIES VERSION 1.0.0 SOVERSION 1)
install(TARGETS tavel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform
        NAMELINK_COMPONENT sdk)
install(TARGETS dev LIBRARY DESTINATION ${ORVANE_INSTALL_LIBDEV_DIR} COMPONENT platform)
install(TARGETS tavel_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT platform)
install(TARGETS ethcmd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT platform)
# DHCP discovery of the ACS: the program the hooks run, the hooks of busybox
# udhcpc and ISC dhclient.
install(TARGETS orvane-dhcp-acs RUNTIME DESTINATION ${ORVANE_INSTALL_HELPER_DIR} COMPONENT platform)
install(PROGRAMS ${svc}/udhcpc.script DESTINATION ${ORVANE_INSTALL_HELPER_DIR} COMPONENT platform)
install(FILES ${svc}/dhclient-exit-hook DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/dhcp/dhclient-exit-hooks.d
        RENAME orvane COMPONENT platform)

# ---- tools ---------------------------------------------------------------
if(TARGET test-acs)
  install(TARGETS test-acs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
