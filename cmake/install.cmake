# SPDX-License-Identifier: LGPL-2.1-or-later
# What `cmake --install` puts in place: the library, its header, a
# pkg-config file and a CMake package. Both descriptions find everything
# relative to where they are, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VIRTUAL_INPUT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VirtualInput)

install(TARGETS virtualinput EXPORT VirtualInputTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/virtual-input.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The exported target keeps NO_SONAME as IMPORTED_NO_SONAME, so consumers
# link -lvirtualinput and record that name, as for the in-tree programs.
install(EXPORT VirtualInputTargets
  NAMESPACE VirtualInput::
  DESTINATION ${VIRTUAL_INPUT_CMAKE_DIR})
configure_package_config_file(cmake/VirtualInputConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VirtualInputConfig.cmake
  INSTALL_DESTINATION ${VIRTUAL_INPUT_CMAKE_DIR}
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VirtualInputConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/VirtualInputConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/VirtualInputConfigVersion.cmake
  DESTINATION ${VIRTUAL_INPUT_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own directory. An
# absolute libdir or includedir cannot move with the tree, so it is kept.
# gio-2.0 is a public requirement, not a private one: the header needs
# GLib's cflags, and an application that looks at an error matches GIO's
# domains (G_IO_ERROR, G_DBUS_ERROR), so it links GIO itself; the CMake
# target carries GIO for the same reason.
file(RELATIVE_PATH VIRTUAL_INPUT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VIRTUAL_INPUT_PC_TO_PREFIX "${VIRTUAL_INPUT_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VIRTUAL_INPUT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VIRTUAL_INPUT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/virtualinput.pc.in ${CMAKE_CURRENT_BINARY_DIR}/virtualinput.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/virtualinput.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# For application developers who test against the stand-in service: not
# installed unless asked for, with `cmake --install BUILD --component stand-in`.
if(TARGET virtual-input-stand-in)
  install(TARGETS virtual-input-stand-in
    RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/virtualinput
    COMPONENT stand-in EXCLUDE_FROM_ALL)
  install(PROGRAMS testkit/with-stand-in.sh
    DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME virtual-input-with-stand-in
    COMPONENT stand-in EXCLUDE_FROM_ALL)
  # Its control interface, for tests in any language and for gdbus-codegen.
  install(FILES ${VIRTUAL_INPUT_CONTROL_XML}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces
    COMPONENT stand-in EXCLUDE_FROM_ALL)
  # The same service as a python-dbusmock template, where newer
  # python-dbusmock (Debian 13's 0.34) finds it by name.
  install(FILES testkit/virtualinput.py
    DESTINATION ${CMAKE_INSTALL_DATADIR}/python-dbusmock/templates
    COMPONENT stand-in EXCLUDE_FROM_ALL)
endif()

# For consumers of this build tree that find the library with pkg-config
# (Rust's system-deps, Meson): an uninstalled .pc, found under its module's
# name when PKG_CONFIG_PATH names this directory, that points at the tree.
# The installed one's template, with the tree's directories: its prefix,
# relative to its own directory, would give a wrong -L here.
block()
  set(VIRTUAL_INPUT_PC_TO_PREFIX ..)
  set(VIRTUAL_INPUT_PC_LIBDIR ${CMAKE_CURRENT_BINARY_DIR})
  set(VIRTUAL_INPUT_PC_INCLUDEDIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  string(APPEND PROJECT_DESCRIPTION " (build tree)")
  configure_file(cmake/virtualinput.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-uninstalled/virtualinput-uninstalled.pc @ONLY)
endblock()
