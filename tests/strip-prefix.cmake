# SPDX-License-Identifier: LGPL-2.1-or-later
# virtual_input_strip_prefix() takes its prefix as a string: a sysroot under
# a path with the characters a regular expression gives meaning to.
# Usage: cmake -DSOURCE_DIR=... -P strip-prefix.cmake
include(${SOURCE_DIR}/cmake/strip-prefix.cmake)
set(failures 0)
foreach(case
    "/home/dev/c++/sdk/sysroot|/home/dev/c++/sdk/sysroot/usr/bin/g-ir-scanner|/usr/bin/g-ir-scanner"
    "/opt/sdk[1]/sysroot|/opt/sdk[1]/sysroot/usr/bin/g-ir-compiler|/usr/bin/g-ir-compiler"
    "/opt/a?b*/sysroot|/opt/a?b*/sysroot/usr/bin/x|/usr/bin/x"
    "/opt/sdk/sysroot|/usr/bin/g-ir-scanner|/usr/bin/g-ir-scanner"
    "/opt/sdk/sysroot|/usr/opt/sdk/sysroot/bin/x|/usr/opt/sdk/sysroot/bin/x"
    "/opt/sdk/sys.oot|/opt/sdk/sysroot/usr/bin/x|/opt/sdk/sysroot/usr/bin/x")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 prefix)
  list(GET parts 1 path)
  list(GET parts 2 wanted)
  virtual_input_strip_prefix(path "${prefix}")
  if(NOT path STREQUAL wanted)
    message(SEND_ERROR "'${prefix}' from '${case}': '${path}', not '${wanted}'")
  endif()
endforeach()
