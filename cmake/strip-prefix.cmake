# SPDX-License-Identifier: LGPL-2.1-or-later
# virtual_input_strip_prefix(VAR PREFIX): VAR without PREFIX at its start, if
# it starts so. PREFIX is a string, not a regular expression: a sysroot's
# path may hold +, *, ? or [ (/home/dev/c++/sdk/sysroot).
function(virtual_input_strip_prefix var prefix)
  string(LENGTH "${prefix}" _length)
  string(SUBSTRING "${${var}}" 0 ${_length} _head)
  if(_head STREQUAL "${prefix}")
    string(SUBSTRING "${${var}}" ${_length} -1 _rest)
    set(${var} "${_rest}" PARENT_SCOPE)
  endif()
endfunction()
