# SPDX-License-Identifier: LGPL-2.1-or-later
# Read after the project() call (CMAKE_PROJECT_INCLUDE): with it, the
# POSITION_INDEPENDENT_CODE that debian/rules sets links the programs with
# -pie as well as compiling them with -fPIE.
include(CheckPIESupported)
check_pie_supported()
