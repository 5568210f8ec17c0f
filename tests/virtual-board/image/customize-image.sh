#!/usr/bin/env bash
# mmdebstrap customize hook of build-image.sh: turns the bare arm64 root ($1) into the
# virtual board. Runs on the build machine with qemu-aarch64 registered, so `chroot` runs
# the root's own arm64 programs.
set -euo pipefail
root=${1:?root directory}

echo board >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tboard\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
printf '/dev/vda\t/\text4\tdefaults\t0\t1\n' >"$root/etc/fstab"
mkdir -p "$root/var/log/journal"

# A factory-fresh board: the default MAC in a static interfaces file.
mkdir -p "$root/etc/network"
cat >"$root/etc/network/interfaces" <<'IFACES'
# interfaces(5) file used by ifup(8) and ifdown(8)
# Include files from /etc/network/interfaces.d:
source-directory /etc/network/interfaces.d
auto lo
iface lo inet loopback
auto eth0
iface eth0 inet static
address 10.10.12.12
netmask 255.255.255.0
gateway 10.10.12.1
hwaddress ether 90:A9:F7:30:00:00
IFACES

# The serial console logs root in: the board is a throwaway test machine.
mkdir -p "$root/etc/systemd/system/serial-getty@ttyAMA0.service.d"
cat >"$root/etc/systemd/system/serial-getty@ttyAMA0.service.d/autologin.conf" <<'UNIT'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 %I $TERM
UNIT

# No network beyond the board: nothing that would wait for the archive.
for unit in apt-daily.timer apt-daily-upgrade.timer; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done

# The local package repository: what the board's apt takes dependencies from, since the
# board has no way to the archive. Its index is made here, on the build machine.
repo=/var/local/board-debs
mkdir -p "$root$repo"
if [ -n "${BOARD_OFFLINE_PACKAGES:-}" ]; then
  # shellcheck disable=SC2086 # a list of package names
  chroot "$root" sh -c "cd $repo && apt-get -q -o APT::Sandbox::User=root download $BOARD_OFFLINE_PACKAGES"
fi
(cd "$root$repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
echo "deb [trusted=yes] file:$repo ./" >"$root/etc/apt/sources.list.d/board-local.list"

# The test agent: at each boot, when a test disk is attached as the second virtio disk,
# it mounts that disk and runs its boot.sh, which writes its results to the serial console.
cat >"$root/usr/local/sbin/board-test-agent" <<'AGENT'
#!/bin/sh
mkdir -p /run/board-test
mount -o ro /dev/vdb /run/board-test || { echo "board-test-agent: cannot mount /dev/vdb" >/dev/ttyAMA0; exit 1; }
exec /bin/bash /run/board-test/boot.sh
AGENT
chmod 0755 "$root/usr/local/sbin/board-test-agent"
cat >"$root/etc/systemd/system/board-test-agent.service" <<'UNIT'
[Unit]
Description=Virtual board test agent (the test disk's boot.sh)
ConditionPathExists=/dev/vdb
After=multi-user.target

[Service]
Type=simple
ExecStart=/usr/local/sbin/board-test-agent
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
UNIT
chroot "$root" systemctl enable board-test-agent.service
