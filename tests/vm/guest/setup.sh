#!/bin/sh
# SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root in the booted image before anyone logs in (velto-vm.service):
# installs the project's packages from the share as a porter does, marks the
# keyboard's Caps Lock LED as the torch, and sets up the scenario the kernel
# command line names (velto.video=0|1, velto.bus=daemon|broker). A machine
# whose device tree has a phone's flash LED names it (velto.led=white:flash):
# then the package's own udev rules grant it, by its name. The session on
# tty1 then runs session.sh.
set -u
share=/mnt/velto
results=$share/results
status=ok

# velto.video=0 velto.bus=broker ... from the command line.
arg() { sed -n "s/.*\bvelto\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
video=$(arg video)
bus=$(arg bus)
led=$(arg led)

# The dependencies come from the image alone (the machine has no network):
# what the packages' Depends name must be installed or provided.
if ! apt-get install -y --no-install-recommends "$share"/debs/*.deb \
        >"$results/install.log" 2>&1; then
    status=failed
fi

# As a porter writes it: the VM's only LED-class devices are the keyboard's,
# and Caps Lock stands in for the flash. Sorted before the package's
# 70-velto-torch-leds.rules, so that the group video may write it.
if [ -z "$led" ]; then
    cat >/etc/udev/rules.d/60-velto-torch-vm.rules <<'RULES'
ACTION=="remove", GOTO="vm_torch_end"
SUBSYSTEM!="leds", GOTO="vm_torch_end"
# The keyboard's Caps Lock LED is the torch of this machine.
KERNEL=="input*::capslock", ENV{VELTO_TORCH}="1"
LABEL="vm_torch_end"
RULES
fi
udevadm control --reload
udevadm trigger --subsystem-match=leds --action=add
udevadm settle

# A phone's shell has polkit running by the time anyone touches the torch;
# started on the first question, it takes longer under emulation than
# logind waits for it.
systemctl start polkit.service

if [ "$video" = 0 ]; then
    gpasswd -d porter video >/dev/null
fi
# Debian's dbus-broker may enable itself as the user bus; each scenario says
# which bus it wants.
if [ "$bus" = broker ]; then
    systemctl --global enable dbus-broker.service
else
    systemctl --global disable dbus-broker.service 2>/dev/null || true
fi

cat >/home/porter/.bash_profile <<PROFILE
if [ "\$(tty)" = /dev/tty1 ]; then
    bash $share/guest/session.sh '$bus' '$video' '$led' >$results/session.log 2>&1
    systemctl poweroff
fi
PROFILE
chown porter: /home/porter/.bash_profile
echo "$status" >"$results/install.status"
