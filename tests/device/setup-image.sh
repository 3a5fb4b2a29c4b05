#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the device's image, inside the device (arm64, in the new root):
# debootstrap's second stage, the network the host reaches it on, and ssh
# for root with the key that the host brings at boot (init), as a board.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
/debootstrap/debootstrap --second-stage

echo device > /etc/hostname
# A machine id of its own, so that no boot is a first boot (which would
# run systemd-firstboot and its prompts).
systemd-machine-id-setup
# qemu's user-mode network, which leads nowhere but to the host's
# forwarded port: a fixed address, no waiting for DHCP.
cat > /etc/systemd/network/10-qemu.network <<'NETWORK'
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
LinkLocalAddressing=no
IPv6AcceptRA=no
NETWORK
systemctl enable systemd-networkd
# Keys only, and no name look-ups: there is nothing to ask.
cat > /etc/ssh/sshd_config.d/virtualinput-device.conf <<'SSHD'
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
SSHD
systemctl set-default multi-user.target
# Nothing on the console waits for a login, and no timer wakes up meanwhile.
systemctl mask serial-getty@ttyAMA0.service getty@tty1.service \
    apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer 2>/dev/null || true
apt-get clean
rm -rf /var/log/journal/* /debootstrap
