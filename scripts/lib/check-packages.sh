#!/usr/bin/env bash
# Checks the six Debian packages (the five board programs and provctl) of one architecture:
# control fields (Package, Architecture, Depends, Provides/Conflicts/Replaces), the exact file list with modes,
# each package's TLS module (on libssl3, which the package depends on),
# the runtime they state against the symbol versions their programs need, and, unpacked
# into a scratch root, that every unit's ExecStart names an executable for the package's
# architecture and every Documentation= page is there. Then installs them with dpkg into
# a scratch root of its own, to show that the three basic profiles replace one another.
#
#   scripts/lib/check-packages.sh ARCH PACKAGE_DIR        e.g. arm64 build/release-arm64/packages
set -euo pipefail

arch=${1:?architecture (amd64, arm64)}
pkg_dir=${2:?directory holding the .deb files}

case "$arch" in
  amd64) machine="Advanced Micro Devices X86-64"; triplet=x86_64-linux-gnu ;;
  arm64) machine="AArch64"; triplet=aarch64-linux-gnu ;;
  *) echo "check-packages: unknown architecture '$arch'" >&2; exit 2 ;;
esac

fail=0
problem() { echo "check-packages: $*" >&2; fail=1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Expected content of each package: the files and links (directories aside), each as
# "<mode> <path>[ -> <target>]". Each carries its own TLS module, in a directory named
# after its program.
expected_files() {
  case "$1" in
    macprov) echo "-rw-r--r-- ./usr/lib/$triplet/macprov/libprov-tls.so" ;;
    macprov-basic-?) echo "-rw-r--r-- ./usr/lib/$triplet/macprov-basic/libprov-tls.so" ;;
    secretprov) echo "-rw-r--r-- ./usr/lib/$triplet/secretprov/libprov-tls.so" ;;
    provctl) echo "-rw-r--r-- ./usr/lib/$triplet/provctl/libprov-tls.so" ;;
  esac
  case "$1" in
    macprov)
      echo "lrwxrwxrwx ./opt/sshpass_arm64 -> /usr/bin/sshpass"
      echo "-rw-r--r-- ./usr/lib/systemd/system/macprov-monitor.service"
      echo "-rw-r--r-- ./usr/lib/systemd/system/macprov.service"
      echo "-rwx------ ./usr/sbin/macprov"
      echo "-rw-r--r-- ./usr/share/man/man8/macprov.8.gz" ;;
    macprov-basic-?)
      echo "-rw-r--r-- ./usr/lib/systemd/system/macprov-basic.service"
      echo "-rwx------ ./usr/sbin/macprov-basic"
      echo "-rw-r--r-- ./usr/share/man/man8/macprov-basic.8.gz" ;;
    secretprov)
      echo "-rw-r--r-- ./usr/lib/systemd/system/secretprov.service"
      echo "-rwx------ ./usr/sbin/secretprov"
      echo "-rw-r--r-- ./usr/share/man/man8/secretprov.8.gz" ;;
    provctl)
      echo "-rwxr-xr-x ./usr/bin/provctl"
      echo "-rw-r--r-- ./usr/share/man/man1/provctl.1.gz" ;;
  esac
}

# The outside programs' packages each one must depend on.
expected_depends() {
  case "$1" in
    macprov) echo "openssh-client sshpass ifupdown iproute2 coreutils" ;;
    macprov-basic-?) echo "ifupdown" ;;
    secretprov) echo "ifupdown systemd" ;;
    provctl) echo "" ;;
  esac
}

# Version of a "name (>= version)" item of a Depends field, empty when absent.
depends_version() {
  local field=$1 name=$2
  tr ',' '\n' <<<"$field" | sed -n "s/^ *$name *(>= *\([^)]*\)).*/\1/p" | head -n 1
}

# Highest version of a symbol-version family (GLIBC, GLIBCXX, CXXABI) that a program needs.
needed_version() {
  readelf -V --wide "$1" | grep -o "Name: $2_[0-9.]*" | sed "s/.*$2_//" | sort -V | tail -n 1
}

version_le() { [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

packages=(macprov macprov-basic-a macprov-basic-b macprov-basic-c secretprov provctl)
for pkg in "${packages[@]}"; do
  debs=("$pkg_dir/${pkg}"_*_"$arch".deb)
  deb=${debs[0]}
  if [ ! -f "$deb" ]; then problem "$pkg: no package for $arch in $pkg_dir"; continue; fi
  echo "--- $(basename "$deb")"
  dpkg-deb --info "$deb" >/dev/null || { problem "$pkg: dpkg-deb --info fails"; continue; }

  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = "$pkg" ] || problem "$pkg: Package is '$(field Package)'"
  [ "$(field Architecture)" = "$arch" ] || problem "$pkg: Architecture is '$(field Architecture)'"
  depends=$(field Depends)
  depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
  for need in $(expected_depends "$pkg") libc6 libstdc++6 libgcc-s1 libssl3; do
    grep -Fxq "$need" <<<"$depends_names" || problem "$pkg: Depends lacks $need ($depends)"
  done
  case "$pkg" in
    macprov-basic-?)
      [ "$(field Provides)" = "macprov-basic" ] || problem "$pkg: Provides is '$(field Provides)'"
      others=$(printf '%s\n' macprov-basic-a macprov-basic-b macprov-basic-c | grep -vx "$pkg" | paste -sd, | sed 's/,/, /')
      for f in Conflicts Replaces; do
        [ "$(field "$f")" = "$others" ] || problem "$pkg: $f is '$(field "$f")', not '$others'"
      done ;;
    *)
      for f in Provides Conflicts Replaces; do
        [ -z "$(field "$f")" ] || problem "$pkg: unexpected $f '$(field "$f")'"
      done ;;
  esac

  # Exact file list: modes, paths, link targets.
  got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { line = $1 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' | sort)
  want=$(expected_files "$pkg" | sort)
  if [ "$got" != "$want" ]; then
    problem "$pkg: contents differ from what is expected"
    diff <(echo "$want") <(echo "$got") >&2 || true
  fi

  root="$scratch/x-$pkg"
  dpkg-deb -x "$deb" "$root"
  for prog in "$root"/usr/sbin/* "$root"/usr/bin/*; do
    [ -f "$prog" ] || continue
    got_machine=$(readelf -h "$prog" | sed -n 's/^ *Machine: *//p')
    [ "$got_machine" = "$machine" ] || problem "$pkg: $(basename "$prog") is for '$got_machine'"
    # The stated runtime must cover every symbol version the program needs.
    libc_min=$(depends_version "$depends" libc6)
    glibc=$(needed_version "$prog" GLIBC)
    if [ -n "$glibc" ] && ! version_le "$glibc" "$libc_min"; then
      problem "$pkg: needs GLIBC_$glibc but depends on libc6 (>= $libc_min)"
    fi
    # libstdc++6 (>= 12) provides GLIBCXX_3.4.30 and CXXABI_1.3.13.
    glibcxx=$(needed_version "$prog" GLIBCXX)
    cxxabi=$(needed_version "$prog" CXXABI)
    if [ "$(depends_version "$depends" libstdc++6)" = 12 ]; then
      if [ -n "$glibcxx" ] && ! version_le "$glibcxx" 3.4.30; then problem "$pkg: needs GLIBCXX_$glibcxx"; fi
      if [ -n "$cxxabi" ] && ! version_le "$cxxabi" 1.3.13; then problem "$pkg: needs CXXABI_$cxxabi"; fi
    else
      problem "$pkg: libstdc++6 minimum is not the one this check knows (12)"
    fi
    echo "$pkg: $(basename "$prog"): $got_machine, GLIBC_${glibc:-none} GLIBCXX_${glibcxx:-none}"
  done

  # The TLS module: for the architecture, on the system's libssl3 within the stated
  # version, and never needed by the program itself (it is loaded only when TLS is on).
  for module in "$root"/usr/lib/"$triplet"/*/libprov-tls.so; do
    [ -f "$module" ] || { problem "$pkg: no TLS module"; continue; }
    [ "$(readelf -h "$module" | sed -n 's/^ *Machine: *//p')" = "$machine" ] || problem "$pkg: TLS module not for $machine"
    mod_needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v '^ld-linux' | sort | paste -sd' ' -)
    [ "$mod_needed" = "libc.so.6 libcrypto.so.3 libssl.so.3" ] || problem "$pkg: TLS module needs '$mod_needed'"
    openssl_need=$(needed_version "$module" OPENSSL)
    ssl_min=$(depends_version "$depends" libssl3)
    if [ -z "$ssl_min" ] || { [ -n "$openssl_need" ] && ! version_le "$openssl_need" "$ssl_min"; }; then
      problem "$pkg: TLS module needs OPENSSL_${openssl_need:-?} but depends on libssl3 (>= ${ssl_min:-none})"
    fi
    echo "$pkg: $(basename "$module"): needs $mod_needed, OPENSSL_${openssl_need:-none}"
  done
  for prog in "$root"/usr/sbin/* "$root"/usr/bin/*; do
    [ -f "$prog" ] || continue
    if readelf -d "$prog" | grep -q 'NEEDED.*lib\(ssl\|crypto\)'; then problem "$pkg: $(basename "$prog") links OpenSSL"; fi
  done

  # Each unit's program is where ExecStart says, and its manual page is shipped.
  for unit in "$root"/usr/lib/systemd/system/*.service; do
    [ -f "$unit" ] || continue
    exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [ -n "$exec_path" ] || { problem "$pkg: $(basename "$unit") has no ExecStart"; continue; }
    [ -f "$root$exec_path" ] && [ -x "$root$exec_path" ] ||
      problem "$pkg: $(basename "$unit") starts $exec_path, which the package does not install"
    for doc in $(sed -n 's/^Documentation=//p' "$unit"); do
      page=$(sed -n 's/^man:\(.*\)(8)$/\1/p' <<<"$doc")
      [ -n "$page" ] && [ -f "$root/usr/share/man/man8/$page.8.gz" ] ||
        problem "$pkg: $(basename "$unit") documents $doc, which the package does not ship"
    done
    echo "$pkg: $(basename "$unit") -> $exec_path"
  done
  # The link that macprov runs sshpass through points at Debian's sshpass.
  if [ "$pkg" = macprov ]; then
    [ "$(readlink "$root/opt/sshpass_arm64")" = /usr/bin/sshpass ] || problem "macprov: /opt/sshpass_arm64 link wrong"
  fi
done

# dpkg itself, into a scratch root with an empty database: the basic profiles replace one
# another (one command per board), and the other two install beside any of them.
inst="$scratch/board"
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates"
: > "$inst/var/lib/dpkg/status"
: > "$inst/var/lib/dpkg/available"
dpkg_board() {
  # The scratch root holds none of the runtime or the outside programs; its maintainer
  # scripts run without a chroot (DPKG_ROOT tells them to leave this system alone).
  dpkg --root="$inst" --force-depends --force-architecture --force-script-chrootless \
       --log=/dev/null "$@" 2> "$scratch/dpkg.err" || { cat "$scratch/dpkg.err" >&2; return 1; }
}
status_of() { dpkg --root="$inst" -s "$1" 2>/dev/null | sed -n 's/^Status: //p'; }
sum_of() { md5sum < "$1" | cut -d' ' -f1; }
deb_of() { local d=("$pkg_dir/${1}"_*_"$arch".deb); echo "${d[0]}"; }

if dpkg_board -i "$(deb_of macprov)" "$(deb_of secretprov)" "$(deb_of macprov-basic-a)" "$(deb_of provctl)" >/dev/null; then
  for next in macprov-basic-b macprov-basic-c; do
    dpkg_board -i "$(deb_of "$next")" >/dev/null || problem "dpkg: installing $next failed"
    [ "$(status_of "$next")" = "install ok installed" ] || problem "dpkg: $next not installed"
    dpkg-deb --fsys-tarfile "$(deb_of "$next")" | tar -xO ./usr/sbin/macprov-basic > "$scratch/want-basic"
    [ "$(sum_of "$inst/usr/sbin/macprov-basic")" = "$(sum_of "$scratch/want-basic")" ] ||
      problem "dpkg: /usr/sbin/macprov-basic is not $next's program"
  done
  for gone in macprov-basic-a macprov-basic-b; do
    case "$(status_of "$gone")" in
      "" | *not-installed | *config-files) ;;
      *) problem "dpkg: $gone is still '$(status_of "$gone")' beside macprov-basic-c" ;;
    esac
  done
  for kept in macprov secretprov macprov-basic-c provctl; do
    [ "$(status_of "$kept")" = "install ok installed" ] || problem "dpkg: $kept is '$(status_of "$kept")'"
  done
  [ -L "$inst/opt/sshpass_arm64" ] || problem "dpkg: /opt/sshpass_arm64 not installed"
  echo "dpkg: basic profiles replace one another; macprov and secretprov stay installed"
else
  problem "dpkg: installing macprov, secretprov and macprov-basic-a failed"
fi

if [ $fail -ne 0 ]; then
  echo "check-packages: $arch packages FAILED" >&2
  exit 1
fi
echo "check-packages: $arch packages OK"
