#!/usr/bin/env bash
# A throwaway package server for tests, as root: sshd on 127.0.0.1:22 inside a private
# network and mount namespace, so neither the machine's port 22, its /etc/shadow nor its
# /opt is touched.
#
#   PKG_SERVER_PASSWORD=... package_server_ns.sh STATE_DIR
#
# Runs while its standard input stays open; at end of input (the caller closed it, or
# died) it stops sshd and the namespace goes with it. Once sshd accepts connections it
# prints "ready" on standard output, and STATE_DIR holds:
#   ns.pid             a process inside the namespace: "nsenter -t PID -m -n CMD" runs CMD
#                      there, and /proc/PID/root/opt/... is the server's /opt seen from outside
#   known_hosts        "127.0.0.1 <host key>": the server's throwaway host key
#   other_known_hosts  the same line with another key (a server whose key has changed)
#   sshd.log           sshd's own log
# Inside the namespace: lo up; tmpfs over /run and /opt, with /opt/qib_update and
# /opt/qib_update_full created empty; an overlay over /etc in which root's password is
# PKG_SERVER_PASSWORD; /tmp and everything else as on the machine.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  if [ $# -ne 1 ] || [ -z "${PKG_SERVER_PASSWORD:-}" ]; then
    echo "usage: PKG_SERVER_PASSWORD=... $0 STATE_DIR" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: needs root (namespaces, mounts, sshd on port 22)" >&2
    exit 2
  fi
  mkdir -p "$1"
  exec unshare --net --mount --fork -- bash "$0" --inside "$(cd "$1" && pwd)"
fi

state=$2
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /opt
mkdir -p /run/sshd /opt/qib_update /opt/qib_update_full

# A writable /etc of the namespace's own: chpasswd changes only the overlay's copy.
mkdir -p "$state/etc-overlay"
mount -t tmpfs tmpfs "$state/etc-overlay"
mkdir "$state/etc-overlay/upper" "$state/etc-overlay/work"
mount -t overlay overlay \
  -o "lowerdir=/etc,upperdir=$state/etc-overlay/upper,workdir=$state/etc-overlay/work" /etc
printf 'root:%s\n' "$PKG_SERVER_PASSWORD" | chpasswd
unset PKG_SERVER_PASSWORD

rm -f "$state/host_key" "$state/host_key.pub" "$state/other_key" "$state/other_key.pub"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$state/host_key"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$state/other_key"
printf '127.0.0.1 %s\n' "$(cut -d' ' -f1,2 "$state/host_key.pub")" >"$state/known_hosts"
printf '127.0.0.1 %s\n' "$(cut -d' ' -f1,2 "$state/other_key.pub")" >"$state/other_known_hosts"

cat >"$state/sshd_config" <<CONF
ListenAddress 127.0.0.1:22
HostKey $state/host_key
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile /run/sshd.pid
Subsystem sftp internal-sftp
CONF

/usr/sbin/sshd -D -e -f "$state/sshd_config" 2>"$state/sshd.log" &
sshd_pid=$!
trap 'kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true' EXIT

for _ in $(seq 200); do
  if (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null; then
    echo $$ >"$state/ns.pid"
    echo ready
    cat >/dev/null || true
    exit 0
  fi
  kill -0 "$sshd_pid" 2>/dev/null || break
  sleep 0.05
done
echo "$0: sshd did not start:" >&2
cat "$state/sshd.log" >&2
exit 1
