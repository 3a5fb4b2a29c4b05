# SPDX-License-Identifier: LGPL-2.1-or-later
# GObject Introspection data for the library, VirtualInput-1.0.gir and its
# typelib, through which Python and GJS call it with no binding code; the
# Vala binding, virtualinput.vapi, which vapigen makes from the GIR; and the
# reference manual, which gi-docgen makes from the GIR (docs/).
#
# VIRTUAL_INPUT_INTROSPECTION, VIRTUAL_INPUT_VAPI and VIRTUAL_INPUT_DOCS take
# AUTO (the default: built when the tools are there, and the configure
# output says which), ON (built, or the configure fails naming the package)
# or OFF. All are built with the default target; the GIR, the typelib and
# the vapi install as the component `introspection`, the manual as `docs`,
# so that a plain install keeps to the library.
#
# Sets VIRTUAL_INPUT_GIR and VIRTUAL_INPUT_TYPELIB (the files in the build
# tree) when introspection is on, and VIRTUAL_INPUT_BUILD_VAPI.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/strip-prefix.cmake)

set(VIRTUAL_INPUT_INTROSPECTION AUTO CACHE STRING
  "Build the GObject Introspection data: AUTO, ON or OFF")
set_property(CACHE VIRTUAL_INPUT_INTROSPECTION PROPERTY STRINGS AUTO ON OFF)
set(VIRTUAL_INPUT_VAPI AUTO CACHE STRING "Build the Vala binding with vapigen: AUTO, ON or OFF")
set_property(CACHE VIRTUAL_INPUT_VAPI PROPERTY STRINGS AUTO ON OFF)
set(VIRTUAL_INPUT_DOCS AUTO CACHE STRING "Build the reference manual with gi-docgen: AUTO, ON or OFF")
set_property(CACHE VIRTUAL_INPUT_DOCS PROPERTY STRINGS AUTO ON OFF)

# Decides one feature from its option and what it lacks; the result goes
# into RESULT_VAR (ON or OFF) and into the configure output.
function(_vi_decide option what missing result_var)
  set(value ${${option}})
  if(NOT value MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option} is '${value}'; it takes AUTO, ON or OFF")
  endif()
  if(value STREQUAL "OFF")
    message(STATUS "${what}: off (${option}=OFF)")
    set(${result_var} OFF PARENT_SCOPE)
  elseif(missing)
    list(JOIN missing ", " missing)
    if(value STREQUAL "ON")
      message(FATAL_ERROR "${option}=ON, but ${what} needs ${missing}.")
    endif()
    message(STATUS "${what}: off, needs ${missing}")
    set(${result_var} OFF PARENT_SCOPE)
  else()
    message(STATUS "${what}: on")
    set(${result_var} ON PARENT_SCOPE)
  endif()
endfunction()

# The GIR version is the API's, not the release's.
set(VIRTUAL_INPUT_GIR_NAMESPACE VirtualInput)
set(VIRTUAL_INPUT_GIR_VERSION ${PROJECT_VERSION_MAJOR}.0)
set(_vi_gir_name ${VIRTUAL_INPUT_GIR_NAMESPACE}-${VIRTUAL_INPUT_GIR_VERSION})

set(VIRTUAL_INPUT_GI_WRAPPERS AUTO CACHE STRING
  "Run the scanner's target programs through the emulator with wrappers of this project's own: AUTO, ON or OFF")
set_property(CACHE VIRTUAL_INPUT_GI_WRAPPERS PROPERTY STRINGS AUTO ON OFF)

set(_vi_gi_missing "")
set(_vi_gi_wrap OFF)
if(NOT VIRTUAL_INPUT_INTROSPECTION STREQUAL "OFF")
  # A cross build on a sysroot (CMAKE_SYSROOT or PKG_CONFIG_SYSROOT_DIR
  # set) takes the scanner and the compiler that the sysroot's
  # gobject-introspection-1.0.pc names, as Meson does: an SDK's (Buildroot's,
  # Yocto's) already run the target's programs. pkgconf puts the sysroot
  # before every absolute path, also one on the build machine; a tool that
  # does not run here (a target's own, unpacked into the sysroot) is not
  # taken. Without a sysroot (Debian's multiarch) the .pc names the build
  # machine's own tools, which run nothing of the target's. The cache
  # variables override either.
  set(_vi_pc_tools "")
  if(CMAKE_CROSSCOMPILING AND (CMAKE_SYSROOT OR DEFINED ENV{PKG_CONFIG_SYSROOT_DIR}))
    pkg_check_modules(_vi_gi_pc QUIET gobject-introspection-1.0)
    foreach(tool g_ir_scanner g_ir_compiler)
      if(NOT _vi_gi_pc_FOUND)
        break()
      endif()
      pkg_get_variable(_vi_path gobject-introspection-1.0 ${tool})
      if(DEFINED ENV{PKG_CONFIG_SYSROOT_DIR} AND NOT EXISTS "${_vi_path}")
        virtual_input_strip_prefix(_vi_path "$ENV{PKG_CONFIG_SYSROOT_DIR}")
        # A target's own .pc (Debian's) names its /usr/bin, not a tool here.
        if(_vi_path MATCHES "^(/usr)?/s?bin/")
          set(_vi_path "")
        endif()
      endif()
      set(_vi_runs 1)
      if(_vi_path)
        execute_process(COMMAND ${_vi_path} --version RESULT_VARIABLE _vi_runs
          OUTPUT_QUIET ERROR_QUIET)
      endif()
      if(_vi_runs EQUAL 0)
        list(APPEND _vi_pc_tools ${_vi_path})
      else()
        message(STATUS "The sysroot's gobject-introspection-1.0.pc names no ${tool} that runs here; "
          "the build machine's is used, with the emulator")
      endif()
    endforeach()
    pkg_get_variable(_vi_pc_girdir gobject-introspection-1.0 girdir)
  endif()
  list(LENGTH _vi_pc_tools _vi_n)
  if(_vi_n EQUAL 2)
    list(GET _vi_pc_tools 0 _vi_pc_scanner)
    list(GET _vi_pc_tools 1 _vi_pc_compiler)
    set(VIRTUAL_INPUT_G_IR_SCANNER ${_vi_pc_scanner} CACHE FILEPATH "g-ir-scanner")
    set(VIRTUAL_INPUT_G_IR_COMPILER ${_vi_pc_compiler} CACHE FILEPATH "g-ir-compiler")
  else()
    set(_vi_pc_scanner "")
    find_program(VIRTUAL_INPUT_G_IR_SCANNER g-ir-scanner)
    find_program(VIRTUAL_INPUT_G_IR_COMPILER g-ir-compiler)
  endif()
  # The project's own wrappers, the emulator and the target's loader are
  # needed only for a scanner that does not run the target's programs
  # itself: one that is not the one the sysroot's pkg-config file names.
  if(VIRTUAL_INPUT_GI_WRAPPERS STREQUAL "AUTO")
    if(CMAKE_CROSSCOMPILING AND NOT VIRTUAL_INPUT_G_IR_SCANNER STREQUAL _vi_pc_scanner)
      set(_vi_gi_wrap ON)
    endif()
  elseif(VIRTUAL_INPUT_GI_WRAPPERS MATCHES "^(ON|OFF)$")
    set(_vi_gi_wrap ${VIRTUAL_INPUT_GI_WRAPPERS})
  else()
    message(FATAL_ERROR "VIRTUAL_INPUT_GI_WRAPPERS is '${VIRTUAL_INPUT_GI_WRAPPERS}'; it takes AUTO, ON or OFF")
  endif()
  # Where tools and packages are named, Debian's packages follow.
  if(NOT VIRTUAL_INPUT_G_IR_SCANNER OR NOT VIRTUAL_INPUT_G_IR_COMPILER)
    list(APPEND _vi_gi_missing "g-ir-scanner and g-ir-compiler, GObject Introspection's tools for the build machine (Debian: package gobject-introspection)")
  else()
    cmake_path(GET VIRTUAL_INPUT_G_IR_SCANNER PARENT_PATH _vi_gi_bindir)
    find_file(VIRTUAL_INPUT_GIO_GIR Gio-2.0.gir
      HINTS ${_vi_pc_girdir} ${_vi_gi_bindir}/../share/gir-1.0 ENV XDG_DATA_DIRS
      PATH_SUFFIXES gir-1.0 NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VIRTUAL_INPUT_GIO_GIR)
      list(APPEND _vi_gi_missing "GIO's introspection data, Gio-2.0.gir (Debian: package libgirepository1.0-dev; gir1.2-glib-2.0-dev from Debian 13)")
    endif()
  endif()
  # The scanner builds and runs a program linked with the library; a
  # sanitized one only runs when its runtime comes first.
  if("${CMAKE_C_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "-fsanitize=")
    list(APPEND _vi_gi_missing "a build without sanitizers")
  endif()
  # Otherwise a cross build runs that program, and the target's loader in
  # place of ldd, through the emulator. The loader is the sysroot's, where
  # there is one; else the build machine's copy (Debian's multiarch).
  if(_vi_gi_wrap)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      list(APPEND _vi_gi_missing "an emulator for the target's programs, CMAKE_CROSSCOMPILING_EMULATOR (Debian: package qemu-user), or VIRTUAL_INPUT_GI_WRAPPERS=OFF with a scanner that runs them itself")
    endif()
    set(_vi_loader_dirs /lib /usr/lib /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    set(_vi_loader_paths "")
    if(CMAKE_SYSROOT)
      list(TRANSFORM _vi_loader_dirs PREPEND ${CMAKE_SYSROOT} OUTPUT_VARIABLE _vi_loader_paths)
    endif()
    find_file(VIRTUAL_INPUT_TARGET_LOADER NAMES ld-linux-aarch64.so.1
      PATHS ${_vi_loader_paths} ${_vi_loader_dirs} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VIRTUAL_INPUT_TARGET_LOADER)
      list(APPEND _vi_gi_missing "the target's dynamic loader, ld-linux-aarch64.so.1, in the sysroot or on the build machine (Debian: package libc6:arm64)")
    endif()
  endif()
endif()
_vi_decide(VIRTUAL_INPUT_INTROSPECTION "GObject Introspection (${_vi_gir_name}.gir, typelib)"
  "${_vi_gi_missing}" VIRTUAL_INPUT_BUILD_INTROSPECTION)

if(VIRTUAL_INPUT_BUILD_INTROSPECTION)
  set(VIRTUAL_INPUT_GIR ${CMAKE_CURRENT_BINARY_DIR}/${_vi_gir_name}.gir)
  set(VIRTUAL_INPUT_TYPELIB ${CMAKE_CURRENT_BINARY_DIR}/${_vi_gir_name}.typelib)

  # The scanner compiles a small program with the library's compiler and
  # pkg-config, links it with the library and runs it, then reads the
  # library's file name from ldd's answer. The file records no soname, so
  # the GIR names libvirtualinput.so, which libgirepository opens from the
  # loader's path: no directory is written into the typelib, and an
  # installed tree can move.
  # Its compiler is the build's, with its arguments (an SDK's --sysroot
  # may sit there), the sysroot and the C flags; the defines among them
  # are the preprocessor's flags as well. pkg-config sees what the
  # configure saw.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _vi_config)
  set(_vi_cc ${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_ARG1})
  if(CMAKE_SYSROOT)
    list(APPEND _vi_cc --sysroot=${CMAKE_SYSROOT})
  endif()
  list(JOIN _vi_cc " " _vi_cc)
  string(STRIP "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_vi_config}}" _vi_cflags)
  separate_arguments(_vi_cppflags UNIX_COMMAND "${_vi_cflags}")
  list(FILTER _vi_cppflags INCLUDE REGEX "^-[DUI]")
  list(JOIN _vi_cppflags " " _vi_cppflags)
  string(STRIP "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${_vi_config}}" _vi_ldflags)
  set(_vi_scanner_env "CC=${_vi_cc}" "CFLAGS=${_vi_cflags}" "CPPFLAGS=${_vi_cppflags}"
    "LDFLAGS=${_vi_ldflags}" PKG_CONFIG=${PKG_CONFIG_EXECUTABLE})
  foreach(var PKG_CONFIG_LIBDIR PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR)
    if(DEFINED ENV{${var}})
      list(APPEND _vi_scanner_env ${var}=$ENV{${var}})
    endif()
  endforeach()
  set(_vi_scanner_wrappers "")
  if(_vi_gi_wrap)
    # The program and ldd's stand-in, the target's loader listing what a
    # program loads, run in the emulator; the GIR comes out as a native
    # build's does.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _vi_emulator)
    set(_vi_run_wrapper ${CMAKE_CURRENT_BINARY_DIR}/gi-run-target.sh)
    set(_vi_ldd_wrapper ${CMAKE_CURRENT_BINARY_DIR}/gi-ldd-target.sh)
    file(GENERATE OUTPUT ${_vi_run_wrapper}
      CONTENT "#!/bin/sh\nexec ${_vi_emulator} \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(GENERATE OUTPUT ${_vi_ldd_wrapper}
      CONTENT "#!/bin/sh\nexec ${_vi_emulator} ${VIRTUAL_INPUT_TARGET_LOADER} \
--library-path $<TARGET_FILE_DIR:virtualinput> --list \"$1\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(_vi_scanner_wrappers --use-binary-wrapper=${_vi_run_wrapper}
      --use-ldd-wrapper=${_vi_ldd_wrapper})
  endif()

  add_custom_command(OUTPUT ${VIRTUAL_INPUT_GIR}
    COMMAND ${CMAKE_COMMAND} -E env ${_vi_scanner_env}
            ${VIRTUAL_INPUT_G_IR_SCANNER} --quiet --warn-all --warn-error
            --namespace=${VIRTUAL_INPUT_GIR_NAMESPACE} --nsversion=${VIRTUAL_INPUT_GIR_VERSION}
            --identifier-prefix=VirtualInput --symbol-prefix=virtual_input
            --include=Gio-2.0 --pkg=gio-2.0 --pkg-export=virtualinput
            --c-include=virtual-input.h
            --library=virtualinput -L$<TARGET_FILE_DIR:virtualinput> --no-libtool
            ${_vi_scanner_wrappers}
            -I${PROJECT_SOURCE_DIR}/include
            --output=${VIRTUAL_INPUT_GIR}
            ${PROJECT_SOURCE_DIR}/include/virtual-input.h
    DEPENDS virtualinput ${PROJECT_SOURCE_DIR}/include/virtual-input.h
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Scanning the header and the library for ${_vi_gir_name}.gir"
    VERBATIM)
  add_custom_command(OUTPUT ${VIRTUAL_INPUT_TYPELIB}
    COMMAND ${VIRTUAL_INPUT_G_IR_COMPILER} --output=${VIRTUAL_INPUT_TYPELIB} ${VIRTUAL_INPUT_GIR}
    DEPENDS ${VIRTUAL_INPUT_GIR}
    COMMENT "Compiling ${_vi_gir_name}.typelib"
    VERBATIM)
  # One target runs the scanner; the typelib's and the vapi's depend on it,
  # so that no parallel build runs it twice.
  add_custom_target(gir DEPENDS ${VIRTUAL_INPUT_GIR})
  add_custom_target(introspection ALL DEPENDS ${VIRTUAL_INPUT_TYPELIB})
  add_dependencies(introspection gir)

  # Python or GJS on a device needs the typelib; the GIR is for building
  # against (Vala, gi-docgen). Neither is in a plain install.
  install(FILES ${VIRTUAL_INPUT_GIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/gir-1.0
    COMPONENT introspection EXCLUDE_FROM_ALL)
  install(FILES ${VIRTUAL_INPUT_TYPELIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}/girepository-1.0
    COMPONENT introspection EXCLUDE_FROM_ALL)
endif()

# The Vala binding. Its name is the pkg-config name, so that
# `valac --pkg virtualinput` finds the vapi, the .deps beside it and the
# compiler and linker flags alike. vapigen reads only the GIR and GIO's
# vapi, so a cross build makes the same file as a native one, at no cost.
set(_vi_vapi_missing "")
if(NOT VIRTUAL_INPUT_VAPI STREQUAL "OFF")
  if(NOT VIRTUAL_INPUT_BUILD_INTROSPECTION)
    list(APPEND _vi_vapi_missing "the GIR (VIRTUAL_INPUT_INTROSPECTION)")
  endif()
  find_program(VIRTUAL_INPUT_VAPIGEN vapigen)
  if(NOT VIRTUAL_INPUT_VAPIGEN)
    list(APPEND _vi_vapi_missing "vapigen (package valac)")
  endif()
endif()
_vi_decide(VIRTUAL_INPUT_VAPI "Vala binding (virtualinput.vapi)" "${_vi_vapi_missing}"
  VIRTUAL_INPUT_BUILD_VAPI)

if(VIRTUAL_INPUT_BUILD_VAPI)
  set(_vi_vapi_dir ${CMAKE_CURRENT_BINARY_DIR}/vapi)
  # vapigen writes no .deps; valac reads it to add GIO's vapi and
  # pkg-config module to an application's build.
  file(GENERATE OUTPUT ${_vi_vapi_dir}/virtualinput.deps CONTENT "gio-2.0\n")
  add_custom_command(OUTPUT ${_vi_vapi_dir}/virtualinput.vapi
    COMMAND ${VIRTUAL_INPUT_VAPIGEN} --quiet --library=virtualinput --pkg=gio-2.0
            --directory=${_vi_vapi_dir} ${VIRTUAL_INPUT_GIR}
    DEPENDS ${VIRTUAL_INPUT_GIR}
    COMMENT "Generating virtualinput.vapi from ${_vi_gir_name}.gir"
    VERBATIM)
  add_custom_target(vapi ALL DEPENDS ${_vi_vapi_dir}/virtualinput.vapi)
  add_dependencies(vapi gir)
  # Debian's directory for vapis that are not the compiler's own.
  install(FILES ${_vi_vapi_dir}/virtualinput.vapi ${_vi_vapi_dir}/virtualinput.deps
    DESTINATION ${CMAKE_INSTALL_DATADIR}/vala/vapi
    COMPONENT introspection EXCLUDE_FROM_ALL)
endif()

set(_vi_docs_missing "")
if(NOT VIRTUAL_INPUT_DOCS STREQUAL "OFF")
  if(NOT VIRTUAL_INPUT_BUILD_INTROSPECTION)
    list(APPEND _vi_docs_missing "the GIR (VIRTUAL_INPUT_INTROSPECTION)")
  endif()
  find_program(VIRTUAL_INPUT_GI_DOCGEN gi-docgen)
  if(NOT VIRTUAL_INPUT_GI_DOCGEN)
    list(APPEND _vi_docs_missing "gi-docgen (package gi-docgen)")
  endif()
endif()
_vi_decide(VIRTUAL_INPUT_DOCS "Reference manual (gi-docgen)" "${_vi_docs_missing}"
  VIRTUAL_INPUT_BUILD_DOCS)
