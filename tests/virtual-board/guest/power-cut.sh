# The virtual board's power-cut record, sourced by boot.sh at the end of its last stage
# (its helpers and the installed packages are there). The board's spare virtio disks:
#
#   /dev/vdc  the recorded disk: a small ext4 made with the root file system's own
#             options, under device-mapper's log-writes target (/dev/mapper/pc-rec),
#             mounted at /run/pc-fs and bound over /etc/network and /root
#   /dev/vdd  the log of every write, flush and FUA that reached /dev/vdc
#   /dev/vde  the failing disk: the same file system under dm-flakey
#
# The real packaged programs run on the recorded disk one step after another: a one-shot of
# each basic profile (each profile's program from its own package), secretprov, the
# reset-key recovery, macprov's package sync. Marks in the log: "ready" once the file
# system holds the board's files; for each step NAME, "NAME" before it, "NAME@record" when
# its audit record reached the mapping service, "NAME@done" when it printed its success
# line, and "setup" while the next step's old files are put in place. For each step the
# table of allowed contents goes to $state/power-cut/table/NAME: old/, mid/ and new/ trees
# of the files it may touch (a file missing from a tree: absent is allowed), paths (the
# files checked), rules ("owner-only FILE": never readable by group or others; "needs A B":
# A never without B). The host replays the log after the board stops
# (host/power-cut-replay.sh).

pc_state=$state/power-cut
pc_fs=/run/pc-fs
pc_dm=pc-rec

pc_mark() { dmsetup message "$pc_dm" 0 mark "$1"; }

# pc_snapshot STEP TREE: copies the step's checked files as they are now into its table.
pc_snapshot() {
  local dir=$pc_state/table/$1/$2 p
  mkdir -p "$dir"
  while IFS= read -r p; do
    if [ -e "$pc_fs/$p" ]; then
      mkdir -p "$dir/$(dirname "$p")"
      cp -p "$pc_fs/$p" "$dir/$p"
    fi
  done <"$pc_state/table/$1/paths"
}

# pc_begin STEP PATH...: the step's checked files; the old tree from the disk as it is;
# all of it durable before the step's mark.
pc_begin() {
  local step=$1 p
  shift
  mkdir -p "$pc_state/table/$step"
  for p in "$@"; do echo "$p"; done >"$pc_state/table/$step/paths"
  pc_snapshot "$step" old
  sync
  pc_mark "$step"
  pc_step=$step
}

# pc_audit_watch LIST: marks STEP@record as soon as the mapping service reports a push to
# LIST (a keyspace notification, sent while the push is executed): every write logged
# before that mark was durable before the record existed.
pc_audit_watch() {
  local fifo=/run/pc-audit.fifo
  rcli CONFIG SET notify-keyspace-events Kl >/dev/null
  rm -f "$fifo" /run/pc-audit.ready
  mkfifo -m 0600 "$fifo"
  redis-cli -h 127.0.0.1 -p 6379 --csv SUBSCRIBE "__keyspace@0__:$1" >"$fifo" &
  pc_subscriber=$!
  ( while IFS= read -r line; do
      case $line in
        '"subscribe"'*) touch /run/pc-audit.ready ;;
        '"message"'*) pc_mark "$pc_step@record"; exit 0 ;;
      esac
    done <"$fifo" ) &
  pc_watcher=$!
  wait_for 10 test -e /run/pc-audit.ready || not_ok "power cut: $pc_step: no subscription to $1's pushes"
}

# pc_end: the success line was printed; the new tree as the step left it.
pc_end() {
  pc_mark "$pc_step@done"
  if [ -n "${pc_watcher:-}" ]; then
    if wait_for 10 bash -c "! kill -0 $pc_watcher 2>/dev/null"; then
      wait "$pc_watcher"
    else
      kill "$pc_watcher" 2>/dev/null
      wait "$pc_watcher" 2>/dev/null
      not_ok "power cut: $pc_step left no audit record"
    fi
    pc_watcher=""
    kill "$pc_subscriber" 2>/dev/null
    wait "$pc_subscriber" 2>/dev/null
  fi
  pc_snapshot "$pc_step" new
  sync
  pc_mark setup
}

pc_run() {  # pc_run DESCRIPTION COMMAND...: the command's output kept in the state folder
  local what=$1 rc
  shift
  "$@" >"$pc_state/$pc_step.out" 2>&1
  rc=$?
  check "power cut: $what (status $rc)" [ $rc -eq 0 ]
  [ $rc -eq 0 ] || quote "$pc_step" <"$pc_state/$pc_step.out"
}

# The root file system's own format: its features (less the states a mounted file system
# is in), block and inode size, bytes per inode; and its mount options.
pc_mkfs_args() {
  local info features bs is inodes blocks
  info=$(dumpe2fs -h /dev/vda 2>/dev/null)
  features=$(sed -n 's/^Filesystem features:[[:space:]]*//p' <<<"$info" | tr ' ' '\n' |
    grep -vx -e needs_recovery -e orphan_present -e '' | paste -sd, -)
  bs=$(sed -n 's/^Block size:[[:space:]]*//p' <<<"$info")
  is=$(sed -n 's/^Inode size:[[:space:]]*//p' <<<"$info")
  inodes=$(sed -n 's/^Inode count:[[:space:]]*//p' <<<"$info")
  blocks=$(sed -n 's/^Block count:[[:space:]]*//p' <<<"$info")
  echo "-b $bs -I $is -i $((blocks * bs / inodes)) -O none,$features"
}

pc_record() {
  local mkfs_args mount_opts sectors
  mkdir -p "$pc_state"
  rm -rf "${pc_state:?}"/*
  mkfs_args=$(pc_mkfs_args)
  mount_opts=$(findmnt -no OPTIONS /)
  say "power cut: the root file system's format: $mkfs_args; its mount options: $mount_opts"
  echo "$mkfs_args" >"$pc_state/mkfs-args"
  sectors=$(blockdev --getsz /dev/vdc)
  check "power cut: log-writes over /dev/vdc with its log on /dev/vdd" \
    dmsetup create "$pc_dm" --table "0 $sectors log-writes /dev/vdc /dev/vdd"
  # The inode tables and the journal written now (no lazy initialisation after mount, no
  # discard): the log then holds the whole file system.
  # shellcheck disable=SC2086 # the options, one word each
  check "power cut: mkfs.ext4 $mkfs_args on the recorded disk" \
    mkfs.ext4 -q -F $mkfs_args -E lazy_itable_init=0,lazy_journal_init=0,nodiscard -L board-pc "/dev/mapper/$pc_dm"
  mkdir -p "$pc_fs"
  check "power cut: the recorded file system mounted with the root's options" \
    mount -t ext4 -o "$mount_opts" "/dev/mapper/$pc_dm" "$pc_fs"
  mkdir -p "$pc_fs/network" "$pc_fs/root"
  cp -a /etc/network/. "$pc_fs/network/"
  cp -a /root/. "$pc_fs/root/"
  mount --bind "$pc_fs/network" /etc/network
  mount --bind "$pc_fs/root" /root
  check "power cut: /etc/network and /root are the recorded file system" \
    bash -c "[ \$(stat -c %d /etc/network) = \$(stat -c %d $pc_fs) ] && [ \$(stat -c %d /root) = \$(stat -c %d $pc_fs) ]"
  cd /
  sync
  pc_mark ready

  local p
  for p in a b c; do dpkg-deb -x "$disk"/debs/macprov-basic-${p}_*_arm64.deb "/run/pc-basic-$p"; done
  rcli HSET batch_sn_mapping_qib A-01 90:A9:F7:F0:33:0A >/dev/null
  rcli HSET batch_sn_mapping_xw X20250101000002 90:A9:F7:F0:33:0B >/dev/null

  # --- a one-shot of each basic profile: the interfaces file -----------------------------
  for p in a b c; do
    static_file 10.10.12.12 10.10.12.1 $default_mac >/etc/network/interfaces
    pc_begin "basic-$p" network/interfaces
    case $p in
      a) pc_audit_watch mac_batch_audit_qib; set -- batch=A-01 ;;
      b) pc_audit_watch mac_batch_audit_xw; set -- X20250101000002 ;;
      c) pc_audit_watch mac_batch_audit_qib; set -- batch=A-01 ;;
    esac
    pc_run "macprov-basic-$p's program from its package provisions the recorded interfaces file" \
      env REDIS_HOST=127.0.0.1 "/run/pc-basic-$p/usr/sbin/macprov-basic" "$@"
    pc_end
  done

  # --- secretprov: the device serial, the secret, the interfaces file -------------------
  static_file 10.10.12.12 10.10.12.1 $default_mac >/etc/network/interfaces
  rm -f /root/savedDevSn /root/appSecret
  pc_begin secretprov network/interfaces root/savedDevSn root/appSecret
  printf 'owner-only root/appSecret\nneeds root/savedDevSn root/appSecret\n' >"$pc_state/table/secretprov/rules"
  pc_audit_watch mac_batch_audit_kq
  scan secretprov K20250101000005 >/dev/null 2>&1 &
  local scanner=$!
  pc_run "secretprov provisions the recorded disk" timeout 120 /usr/sbin/secretprov
  wait "$scanner"
  check "power cut: secretprov printed its success line" grep -qF "所有配置更新完成！" "$pc_state/secretprov.out"
  pc_end

  # --- the reset-key recovery: backup, DHCP file, the full package, restore -------------
  local log=/tmp/update_mac_qib_resetkey.log before_init before_trigger before_end triggered=0
  rm -rf /root/tessarin
  mkdir -p /root/tessarin
  pc_begin recovery network/interfaces network/interfaces.bak \
    root/tessarin/Nimbet3.QIB.dll root/tessarin/full-only.txt root/tessarin/lib/part.txt
  mkdir -p "$pc_state/table/recovery/mid/network"
  printf '%s' "# This file describes the network interfaces available on your system
# and how to activate them. For more information, see interfaces(5).

source /etc/network/interfaces.d/*

# The loopback network interface
auto lo
iface lo inet loopback

# The primary network interface
auto eth0
iface eth0 inet dhcp
" >"$pc_state/table/recovery/mid/network/interfaces"
  before_init=$(grep -cF "resetkey init ok: released=1 pressed=0" "$log" 2>/dev/null)
  before_trigger=$(grep -cF "resetkey trigger: backup network config" "$log" 2>/dev/null)
  before_end=$(grep -cF "network interface restarted" "$log" 2>/dev/null)
  systemctl start macprov-monitor.service
  check "power cut: the reset-key monitor calibrated the key" \
    wait_for 30 bash -c "[ \$(grep -cF 'resetkey init ok: released=1 pressed=0' '$log') -gt ${before_init:-0} ]"
  exec 9<>/run/board-test-pause
  if trigger_recovery "${before_trigger:-0}" "power cut: the key pattern did not trigger"; then triggered=1; fi
  exec 9<&-
  check "power cut: the key pattern started a recovery on the recorded disk" [ $triggered -eq 1 ]
  check "power cut: the recovery restored the network" \
    wait_for 180 bash -c "[ \$(grep -cF 'network interface restarted' '$log') -gt ${before_end:-0} ]"
  systemctl stop macprov-monitor.service
  pc_end

  # --- macprov's package sync: the board application replaced ---------------------------
  echo "release 4" >/opt/qib_update/Nimbet3.QIB.dll
  pc_begin sync root/tessarin/Nimbet3.QIB.dll root/tessarin/full-only.txt root/tessarin/lib/part.txt
  local starts
  starts=$(journal_of macprov.service | grep -c "程序升级完成")
  systemctl start macprov.service
  check "power cut: macprov's upgrade check replaced the board application" \
    wait_for 90 bash -c "[ \$(journalctl -b -o cat --no-pager -t macprov | grep -c '程序升级完成') -gt $starts ]"
  systemctl stop macprov.service
  pc_end

  # --- the log complete: the recorded disk let go ---------------------------------------
  dmsetup status "$pc_dm" | quote dmsetup
  umount /root /etc/network
  check "power cut: the recorded file system unmounts" umount "$pc_fs"
  check "power cut: the log-writes device is removed (its super counts every entry)" dmsetup remove "$pc_dm"
  blockdev --getsz /dev/vdc >"$pc_state/data-sectors"
  sync
}

# --- a failing disk: dm-flakey fails every write and flush under a program -------------
pc_flaky=pc-flaky
pc_flaky_fs=/run/pc-flaky

# pc_flaky_table up|failing: the flakey table, loaded and live.
pc_flaky_table() {
  local sectors table
  sectors=$(blockdev --getsz /dev/vde)
  if [ "$1" = up ]; then
    table="0 $sectors flakey /dev/vde 0 86400 0"
  else
    table="0 $sectors flakey /dev/vde 0 0 86400 1 error_writes"
  fi
  if dmsetup info "$pc_flaky" >/dev/null 2>&1; then
    dmsetup suspend --nolockfs "$pc_flaky" && dmsetup reload "$pc_flaky" --table "$table" &&
      dmsetup resume "$pc_flaky"
  else
    dmsetup create "$pc_flaky" --table "$table"
  fi
}

pc_flaky_mount() {
  mount -t ext4 -o "$(findmnt -no OPTIONS /)" "/dev/mapper/$pc_flaky" "$pc_flaky_fs" &&
    mount --bind "$pc_flaky_fs/network" /etc/network && mount --bind "$pc_flaky_fs/root" /root
}
pc_flaky_umount() { umount /root; umount /etc/network; umount "$pc_flaky_fs"; }

# pc_flaky_case NAME PROGRAM LED-LINE HALF-PERIOD AUDIT-LIST FAILURE-LINE SUCCESS-LINE LABEL
#   FILE...: with every write failing, PROGRAM (at boot, waiting for a scan) gets LABEL,
#   prints FAILURE-LINE and not SUCCESS-LINE, pushes no record to AUDIT-LIST and keeps
#   blinking; with the disk back, the file system recovered, each FILE is as before.
pc_flaky_case() {
  local name=$1 program=$2 line=$3 half=$4 list=$5 failure=$6 success=$7 label=$8 f records pid
  shift 8
  local out=$pc_state/flaky-$name.out
  mkdir -p "$pc_state/flaky-$name"
  static_file 10.10.12.12 10.10.12.1 $default_mac >/etc/network/interfaces
  rm -f /root/savedDevSn /root/appSecret
  for f in "$@"; do [ -e "$f" ] && cp -p "$f" "$pc_state/flaky-$name/$(basename "$f")"; done
  sync
  records=$(rcli LLEN "$list")
  check "power cut: $name: the disk fails every write and flush from now on" pc_flaky_table failing
  "$program" >"$out" 2>&1 &
  pid=$!
  check "power cut: $name: the label is handed to the scanner" scan "$(basename "$program")" "$label"
  check "power cut: $name: the program took its failure path ($failure)" wait_for 60 grep -qF -- "$failure" "$out"
  check_blink "power cut: $name: after the failed write the LED still shows the board unprovisioned" "$line" "$half"
  check "power cut: $name: no success line ($success)" bash -c "! grep -qF -- '$success' '$out'"
  check "power cut: $name: no audit record on $list" [ "$(rcli LLEN "$list")" = "$records" ]
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  quote "$name" <"$out"
  pc_flaky_umount
  check "power cut: $name: the disk works again" pc_flaky_table up
  local rc=0
  e2fsck -fy "/dev/mapper/$pc_flaky" >"$pc_state/flaky-$name.fsck" 2>&1 || rc=$?
  check "power cut: $name: e2fsck recovers the file system (status $rc)" [ $rc -lt 4 ]
  check "power cut: $name: the file system mounts again" pc_flaky_mount
  for f in "$@"; do
    if [ -e "$pc_state/flaky-$name/$(basename "$f")" ]; then
      check "power cut: $name: $f is the old file, whole" cmp -s "$f" "$pc_state/flaky-$name/$(basename "$f")"
    else
      check "power cut: $name: $f was not there and is not there" [ ! -e "$f" ]
    fi
  done
}

pc_failing_disk() {
  check "power cut: dm-flakey over /dev/vde" pc_flaky_table up
  # shellcheck disable=SC2046 # the options, one word each
  mkfs.ext4 -q -F $(cat "$pc_state/mkfs-args") -L board-flaky "/dev/mapper/$pc_flaky"
  mkdir -p "$pc_flaky_fs"
  mount -t ext4 -o "$(findmnt -no OPTIONS /)" "/dev/mapper/$pc_flaky" "$pc_flaky_fs"
  mkdir -p "$pc_flaky_fs/network" "$pc_flaky_fs/root"
  cp -a /etc/network/. "$pc_flaky_fs/network/"
  cp -a /root/. "$pc_flaky_fs/root/"
  umount "$pc_flaky_fs"
  check "power cut: the failing disk's file system is bound over /etc/network and /root" pc_flaky_mount
  pc_flaky_case interfaces /run/pc-basic-a/usr/sbin/macprov-basic 113 200 mac_batch_audit_qib \
    "写入失败，重试..." "已更新MAC为" batch=A-01 /etc/network/interfaces
  pc_flaky_case secretprov /usr/sbin/secretprov 113 100 mac_batch_audit_kq \
    "写入 /root/appSecret 失败" "所有配置更新完成！" K20250101000005 /etc/network/interfaces /root/savedDevSn /root/appSecret
  pc_flaky_umount
  dmsetup remove "$pc_flaky"
  sync
}

if [ -b /dev/vdc ] && [ -b /dev/vdd ]; then
  pc_t0=$SECONDS
  pc_record
  say "measure - power cut: the recorded provisioning took $((SECONDS - pc_t0)) s"
else
  say "power cut: no spare disks (/dev/vdc, /dev/vdd): nothing recorded"
fi
if [ -b /dev/vde ] && [ -f "$pc_state/mkfs-args" ]; then
  pc_t0=$SECONDS
  pc_failing_disk
  say "measure - power cut: the failing-disk cases took $((SECONDS - pc_t0)) s"
fi
