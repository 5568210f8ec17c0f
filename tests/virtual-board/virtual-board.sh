#!/usr/bin/env bash
# The virtual board: Debian 12 arm64 under qemu-system-aarch64 (TCG), booted from a virtio
# disk, console on a serial port, one virtio NIC on qemu's user network with no way out.
# As root.
#
#   virtual-board.sh kernel                    build the kernel unless cached; print its folder
#   virtual-board.sh image                     build the image unless cached; print its folder
#   virtual-board.sh shell                     boot a throwaway copy, root shell on this terminal
#                                              (Ctrl-A X ends qemu)
#   virtual-board.sh run DIR [--test-disk IMG] [--disk IMG]... [--mac MAC]
#                            [--timeout SECONDS] [--idle-timeout SECONDS]
#                                              boot a copy in DIR headless; the console goes to
#                                              DIR/console.log; qemu is killed at the time-out,
#                                              or when the console stays silent for the idle
#                                              time-out (300 s) (status 124); the board may
#                                              reboot on its own;
#                                              with a test disk, no login on the console;
#                                              each --disk is one more writable virtio
#                                              disk after it (/dev/vdc, /dev/vdd, ...);
#                                              --reuse boots DIR/root.img as it is (a board
#                                              a run before left) instead of a fresh copy;
#                                              --pid-file FILE gets qemu's process id
#
# The image is built by image/build-image.sh and cached under $PROV_VBOARD_CACHE
# (default /var/cache/prov-virtual-board), keyed by a hash of every file of image/ (the
# script, its customize hook, its package lists) with its name: a change to any of them,
# or a file added there, builds anew. The kernel every boot runs is the board's own
# (Debian's stock arm64 kernel has no GPIO simulator): built by kernel/build-kernel.sh
# from Debian's linux-source-6.1 with the configuration kernel/kernel.config, cached
# beside the image, keyed by a hash of every file of kernel/ and the source package's
# version. No initrd.
# The board's default NIC address is 52:54:00:12:34:56 (--mac chooses another).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${PROV_VBOARD_CACHE:-/var/cache/prov-virtual-board}

die() { echo "virtual-board: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (image build, binfmt_misc)"

# folder_sums DIR: a line per file below DIR, its hash and its name, in a fixed order:
# the folder's whole content, so that a key over it covers every input kept there.
folder_sums() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

image_key() {
  folder_sums "$here/image" | sha256sum | cut -c1-16
}

kernel_key() {
  { folder_sums "$here/kernel"
    dpkg-query -W -f='${Version}\n' linux-source-6.1 2>/dev/null || echo none; } |
    sha256sum | cut -c1-16
}

# cached_build PREFIX KEY SCRIPT WHAT: prints the folder PREFIX-KEY of the cache; builds
# it with SCRIPT when it is not there, under a lock of PREFIX's own (the kernel and the
# image may be built at the same time). Only the current key of each PREFIX is kept.
cached_build() {
  local prefix=$1 key=$2 script=$3 what=$4 dir t0
  dir=$cache/$prefix-$key
  mkdir -p "$cache"
  exec 9>"$cache/.lock-$prefix"
  flock 9
  if [ ! -f "$dir/.done" ]; then
    echo "virtual-board: building the $what $key (not cached)" >&2
    rm -rf "$dir"
    t0=$(date +%s)
    bash "$script" "$dir" >&2
    touch "$dir/.done"
    echo "virtual-board: $what built in $(($(date +%s) - t0)) s" >&2
    find "$cache" -mindepth 1 -maxdepth 1 -name "$prefix-*" ! -path "$dir" -exec rm -rf {} +
  else
    echo "virtual-board: $what $key cached" >&2
  fi
  exec 9>&-
  echo "$dir"
}

kernel_dir() { cached_build linux-6.1-arm64 "$(kernel_key)" "$here/kernel/build-kernel.sh" kernel; }

# Prints the image folder; builds it when it is not in the cache.
image_dir() { cached_build bookworm-arm64 "$(image_key)" "$here/image/build-image.sh" image; }

vcpus() {  # TCG runs one host thread per virtual CPU
  local n
  n=$(nproc)
  [ "$n" -gt 4 ] && n=4
  echo "$n"
}

# qemu_args KERNELDIR DISK MAC [KERNEL-ARGS]: the machine, without the console.
# cryptomgr.notests: the kernel's crypto self-tests seed its DRBG from the jitter entropy
# source, which under TCG took from under a second to more than a minute per boot.
qemu_args() {
  printf '%s\n' -M virt -cpu max,pauth-impdef=on -smp "$(vcpus)" -m 2048 \
    -kernel "$1/Image" \
    -append "console=ttyAMA0 root=/dev/vda rw net.ifnames=0 cryptomgr.notests${4:+ $4}" \
    -drive "if=virtio,format=raw,file=$2" \
    -nic "user,model=virtio-net-pci,mac=$3,restrict=on" \
    -display none -monitor none
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  kernel)
    kernel_dir
    ;;
  image)
    image_dir
    ;;
  shell)
    kern=$(kernel_dir)
    img=$(image_dir)
    work=$(mktemp -d /var/tmp/prov-vboard-shell.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cp --sparse=always "$img/root.img" "$work/root.img"
    mapfile -t args < <(qemu_args "$kern" "$work/root.img" 52:54:00:12:34:56)
    echo "virtual-board: booting (about 10 s); root is logged in on the console; Ctrl-A X ends" >&2
    qemu-system-aarch64 "${args[@]}" -serial mon:stdio
    ;;
  run)
    dir=${1:?usage: virtual-board.sh run DIR [--test-disk IMG] [--disk IMG]... [--mac MAC] [--timeout SECONDS] [--idle-timeout SECONDS]}
    shift
    test_disk="" mac=52:54:00:12:34:56 limit=600 idle=300 disks=() reuse=0 pid_file=
    while [ $# -gt 0 ]; do
      case "$1" in
        --test-disk) test_disk=$2; shift 2 ;;
        --disk) disks+=("$2"); shift 2 ;;
        --reuse) reuse=1; shift ;;
        --pid-file) pid_file=$2; shift 2 ;;
        --mac) mac=$2; shift 2 ;;
        --timeout) limit=$2; shift 2 ;;
        --idle-timeout) idle=$2; shift 2 ;;
        *) die "unknown option $1" ;;
      esac
    done
    kern=$(kernel_dir)
    img=$(image_dir)
    mkdir -p "$dir"
    if [ $reuse -eq 0 ] || [ ! -f "$dir/root.img" ]; then cp --sparse=always "$img/root.img" "$dir/root.img"; fi
    # With a test disk the console is the test's: no login there, since agetty and login
    # hang up the terminal under the test's open descriptor when they start.
    extra=""
    if [ -n "$test_disk" ]; then extra="systemd.mask=serial-getty@ttyAMA0.service"; fi
    mapfile -t args < <(qemu_args "$kern" "$dir/root.img" "$mac" "$extra")
    if [ -n "$test_disk" ]; then args+=(-drive "if=virtio,format=raw,readonly=on,file=$test_disk"); fi
    for d in "${disks[@]}"; do args+=(-drive "if=virtio,format=raw,file=$d"); done
    : >"$dir/console.log"
    # In the background, so that an interrupted caller takes qemu down with it (timeout
    # passes the signal on).
    timeout --kill-after=10 "$limit" qemu-system-aarch64 "${args[@]}" -serial "file:$dir/console.log" \
      </dev/null >"$dir/qemu.log" 2>&1 &
    qemu_pid=$!
    if [ -n "$pid_file" ]; then
      # timeout's child is qemu itself.
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        child=$(pgrep -P "$qemu_pid" || true)
        [ -n "$child" ] && break
        sleep 0.1
      done
      echo "${child:-$qemu_pid}" >"$pid_file"
    fi
    trap 'kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid"; exit 130' INT TERM HUP
    # A board whose console stays silent for $idle seconds hangs (seen once in the
    # initramfs after a reboot): qemu is ended then rather than at the overall limit.
    last_size=-1 quiet=0
    while kill -0 "$qemu_pid" 2>/dev/null; do
      sleep 5
      size=$(stat -c %s "$dir/console.log")
      if [ "$size" -eq "$last_size" ]; then quiet=$((quiet + 5)); else quiet=0 last_size=$size; fi
      if [ "$quiet" -ge "$idle" ]; then
        echo "virtual-board: console silent for $idle s: ending qemu" >&2
        kill "$qemu_pid" 2>/dev/null
        wait "$qemu_pid"
        exit 124
      fi
    done
    wait "$qemu_pid"
    ;;
  *)
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
    ;;
esac
