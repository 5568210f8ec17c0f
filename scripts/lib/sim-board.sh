# shellcheck shell=bash
# Sourced by the demos, the benchmarks and the end-to-end scripts: a factory-fresh simulated
# board below a directory, laid out at the real paths as the programs built with the path
# seam see it through PROV_BOARD_ROOT: the interfaces file with the default MAC, the LED's
# sysfs GPIO files (line 113), /root, /tmp and an input directory without a scanner.
#
#   lay_out_sim_board DIR
#   add_sim_reset_key DIR     the reset key's sysfs GPIO files too (line 63), the key up

lay_out_sim_board() {
  local board=$1
  mkdir -p "$board/etc/network" "$board/dev/input" "$board/sys/class/gpio/gpio113" "$board/root" "$board/tmp"
  : >"$board/sys/class/gpio/export"
  : >"$board/sys/class/gpio/gpio113/direction"
  : >"$board/sys/class/gpio/gpio113/value"
  cat >"$board/etc/network/interfaces" <<'BOARD'
auto lo
iface lo inet loopback
auto eth0
iface eth0 inet static
address 10.10.12.12
hwaddress ether 90:A9:F7:30:00:00
BOARD
}

add_sim_reset_key() {
  local board=$1
  mkdir -p "$board/sys/class/gpio/gpio63"
  : >"$board/sys/class/gpio/gpio63/direction"
  printf '1' >"$board/sys/class/gpio/gpio63/value"
}
