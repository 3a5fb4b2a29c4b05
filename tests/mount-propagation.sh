#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Prints the propagation that `unshare --mount --propagation` takes here for
# a mount namespace whose mounts stay in it: private; or, in a chroot,
# where "/" is no mount point and its propagation cannot be made private,
# unchanged, as long as no mount is shared. Exits 1 where neither holds
# (not root, or shared mounts in a chroot).
if unshare --mount --propagation private true 2> /dev/null; then
    echo private
elif ! grep -q ' shared:' /proc/self/mountinfo &&
    unshare --mount --propagation unchanged true 2> /dev/null; then
    echo unchanged
else
    exit 1
fi
