#!/usr/bin/env bash
# Checks that the five programs in BIN_DIR are ELF executables for MACHINE (aarch64 or
# x86-64) that need no shared library beyond the C and C++ runtime: hiredis is linked
# statically, OpenSSL is only the TLS module's, and nothing else may creep in. Then that
# the TLS module (BIN_DIR/../lib/libprov-tls.so) is for MACHINE and needs exactly the
# system's libssl3 (libssl.so.3, libcrypto.so.3) and the C library (and the dynamic loader), and that each program
# carries the ELF note that names it.
#
#   scripts/lib/check-board-elf.sh aarch64 build/arm64/bin
set -euo pipefail

machine=${1:?machine (aarch64, x86-64)}
bin_dir=${2:?directory holding the programs}

case "$machine" in
  aarch64) want_machine="AArch64" ;;
  x86-64) want_machine="Advanced Micro Devices X86-64" ;;
  *) echo "check-board-elf: unknown machine '$machine'" >&2; exit 2 ;;
esac

# The C and C++ runtime of a Debian system, and the dynamic loader of either architecture.
allowed='^(libc\.so\.6|libm\.so\.6|libstdc\+\+\.so\.6|libgcc_s\.so\.1|ld-linux-aarch64\.so\.1|ld-linux-x86-64\.so\.2)$'

status=0
for prog in macprov macprov-basic-a macprov-basic-b macprov-basic-c secretprov; do
  f="$bin_dir/$prog"
  if [ ! -f "$f" ]; then
    echo "check-board-elf: $f missing" >&2; status=1; continue
  fi
  got_machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
  if [ "$got_machine" != "$want_machine" ]; then
    echo "check-board-elf: $prog is built for '$got_machine', not '$want_machine'" >&2; status=1
  fi
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [ -z "$needed" ]; then
    echo "check-board-elf: $prog lists no shared libraries (not a dynamic executable?)" >&2; status=1
  fi
  for lib in $needed; do
    if ! [[ "$lib" =~ $allowed ]]; then
      echo "check-board-elf: $prog needs $lib, which a board does not carry" >&2; status=1
    fi
  done
  notes=$(readelf -n "$f" 2>/dev/null || true)  # readelf fails on a note type it does not know
  if ! grep -q 'FDO .*0x407c0c0a' <<<"$notes"; then
    echo "check-board-elf: $prog carries no .note.dlopen naming its TLS module" >&2; status=1
  fi
  echo "check-board-elf: $prog: $got_machine, needs $(echo $needed)"
done

module="$bin_dir/../lib/libprov-tls.so"
if [ ! -f "$module" ]; then
  echo "check-board-elf: $module missing" >&2; exit 1
fi
got_machine=$(readelf -h "$module" | sed -n 's/^ *Machine: *//p')
if [ "$got_machine" != "$want_machine" ]; then
  echo "check-board-elf: libprov-tls.so is built for '$got_machine', not '$want_machine'" >&2; status=1
fi
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | sort | paste -sd' ' -)
if [ "$needed" != "libc.so.6 libcrypto.so.3 libssl.so.3" ]; then
  echo "check-board-elf: libprov-tls.so needs '$needed', not exactly libssl.so.3, libcrypto.so.3 and libc.so.6" >&2
  status=1
fi
exported=$(nm -D --defined-only "$module" | awk '{ print $3 }' | paste -sd' ' -)
if [ "$exported" != "prov_tls_module_ops" ]; then
  echo "check-board-elf: libprov-tls.so exports '$exported', not only prov_tls_module_ops" >&2; status=1
fi
echo "check-board-elf: libprov-tls.so: $got_machine, needs $needed"
exit $status
