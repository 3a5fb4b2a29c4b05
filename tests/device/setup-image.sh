#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Makes the device's image, inside the device (arm64, in the new root):
# debootstrap's second stage, an unprivileged user, and a unit that runs
# the host's job at boot and powers off after it.
set -eu
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
/debootstrap/debootstrap --second-stage

echo device > /etc/hostname
# A machine id of its own, so that no boot is a first boot (which would
# run systemd-firstboot and its prompts).
systemd-machine-id-setup
# The unprivileged user that applications run as.
useradd --create-home --uid 1000 --shell /bin/sh tester

# The job: /job/guest.sh from the host's read-only share, as root, once the
# system is up; its results go to /results. Whatever happens, the device
# powers off after it, at once: the results are on the host already, and
# the root file system is a snapshot that is thrown away.
cat > /etc/systemd/system/virtualinput-job.service <<'UNIT'
[Unit]
Description=The host's job
After=multi-user.target dbus.service
ConditionPathExists=/job/guest.sh
SuccessAction=poweroff-immediate
FailureAction=poweroff-immediate

[Service]
Type=oneshot
ExecStart=/bin/sh /job/guest.sh
StandardOutput=file:/results/job.log
StandardError=inherit
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
systemctl enable virtualinput-job.service
systemctl set-default multi-user.target
# Nothing on the console waits for a login, and no timer wakes up meanwhile.
systemctl mask serial-getty@ttyAMA0.service getty@tty1.service \
    apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer 2>/dev/null || true
apt-get clean
rm -rf /var/log/journal/* /debootstrap
