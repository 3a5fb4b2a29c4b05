#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the device's image, inside the device (arm64, in the new root):
# debootstrap's second stage, and ssh for root with the key that the host
# brings at boot (init), as on a board.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
/debootstrap/debootstrap --second-stage

echo device > /etc/hostname
# A machine id of its own, so that no boot is a first boot (which would
# run systemd-firstboot and its prompts).
systemd-machine-id-setup
# Keys only, and no name look-ups: there is nothing to ask.
cat > /etc/ssh/sshd_config.d/virtualinput-device.conf <<'SSHD'
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
SSHD
systemctl set-default multi-user.target
# dbus-broker's package makes itself both buses as it is installed: the
# image's are dbus-daemon's, as Debian's default, and a boot takes
# dbus-broker as the system bus when told to (init).
systemctl disable dbus-broker.service
systemctl --global disable dbus-broker.service
# Nothing on the console waits for a login, and no timer wakes up meanwhile.
systemctl mask serial-getty@ttyAMA0.service getty@tty1.service \
    apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer 2>/dev/null || true
apt-get clean
rm -rf /var/log/journal/* /debootstrap
