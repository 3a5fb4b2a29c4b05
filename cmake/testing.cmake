# SPDX-License-Identifier: LGPL-2.1-or-later
# Whether the tests are built, and whether what they need is there.
#
# BUILD_TESTING, as CTest's module names it, is on by default when this is
# the top-level project and GoogleTest (and, for a cross build, an emulator
# for the target's programs) is found; a configure that turns it off by
# itself says why and which package brings it. Asked for and missing is an
# error that names the package. VIRTUAL_INPUT_BUILD_TESTS, when given, is
# used instead of BUILD_TESTING; in a project that includes this one it is
# the only switch, and off by default.
#
# VIRTUAL_INPUT_INSTALLED_TESTS (off by default) builds the suites as well,
# whether or not they run here, and installs them as GNOME's installed tests
# (component installed-tests), for running against an installed library.
#
# Sets VIRTUAL_INPUT_BUILD_TESTS for the rest of the build.
option(VIRTUAL_INPUT_INSTALLED_TESTS
  "Install the test suites as installed tests (component installed-tests)" OFF)

if(DEFINED VIRTUAL_INPUT_BUILD_TESTS)
  set(_vi_tests_asked ${VIRTUAL_INPUT_BUILD_TESTS})
  set(_vi_tests_explicit TRUE)
elseif(NOT PROJECT_IS_TOP_LEVEL)
  set(_vi_tests_asked OFF)
  set(_vi_tests_explicit TRUE)
elseif(DEFINED BUILD_TESTING)
  set(_vi_tests_asked ${BUILD_TESTING})
  set(_vi_tests_explicit TRUE)
else()
  set(_vi_tests_asked ON)
  set(_vi_tests_explicit FALSE)
endif()

set(_vi_tests_missing "")
if(_vi_tests_asked OR VIRTUAL_INPUT_INSTALLED_TESTS)
  # Debian's package names; a cross build needs the target's GoogleTest.
  set(_vi_target_arch "")
  if(CMAKE_CROSSCOMPILING AND VIRTUAL_INPUT_TARGET_AARCH64)
    set(_vi_target_arch ":arm64")
  endif()
  find_package(GTest QUIET)
  find_package(Threads QUIET)
  if(NOT GTest_FOUND)
    list(APPEND _vi_tests_missing "GoogleTest (package libgtest-dev${_vi_target_arch})")
  endif()
  if(NOT Threads_FOUND)
    list(APPEND _vi_tests_missing "POSIX threads")
  endif()
  if(GIO_VERSION VERSION_LESS VIRTUAL_INPUT_TESTS_GLIB_MIN)
    list(APPEND _vi_tests_missing "GLib ${VIRTUAL_INPUT_TESTS_GLIB_MIN} or later (found ${GIO_VERSION})")
  endif()
  if(VIRTUAL_INPUT_INSTALLED_TESTS AND _vi_tests_missing)
    list(JOIN _vi_tests_missing ", " _vi_tests_missing)
    message(FATAL_ERROR "VIRTUAL_INPUT_INSTALLED_TESTS=ON, but the suites need ${_vi_tests_missing}.")
  endif()
  # Only running them here needs the emulator.
  if(_vi_tests_asked AND CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND _vi_tests_missing
      "an emulator for the target's programs (qemu-aarch64, package qemu-user)")
  endif()
endif()

if(NOT _vi_tests_asked)
  set(VIRTUAL_INPUT_BUILD_TESTS OFF)
  message(STATUS "Tests are off (BUILD_TESTING=OFF)")
elseif(_vi_tests_missing)
  list(JOIN _vi_tests_missing ", " _vi_tests_missing)
  if(_vi_tests_explicit)
    message(FATAL_ERROR "The tests are asked for, but they need ${_vi_tests_missing}. "
      "Install it, or configure with -DBUILD_TESTING=OFF to build the library alone.")
  endif()
  set(VIRTUAL_INPUT_BUILD_TESTS OFF)
  message(STATUS "Tests are off: they need ${_vi_tests_missing}. "
    "Install it and configure with -DBUILD_TESTING=ON to build them.")
else()
  set(VIRTUAL_INPUT_BUILD_TESTS ON)
  message(STATUS "Tests are on")
endif()

if(PROJECT_IS_TOP_LEVEL)
  # Remembered as decided, so that a later configure keeps to it.
  set(BUILD_TESTING ${VIRTUAL_INPUT_BUILD_TESTS} CACHE BOOL
    "Build the tests (GoogleTest; for a cross build, qemu-aarch64)")
endif()
