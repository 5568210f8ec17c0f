#!/usr/bin/env bash
# Fetches Debian packages of one suite for one architecture and unpacks them below DEST,
# without touching the machine's apt state: a private sources list, lists and cache
# directories, and an empty dpkg status. The archive address is taken from the machine's
# own apt sources.
#
#   scripts/fetch-debs.sh ARCH DEST SUITE PACKAGE...
#   e.g. amd64 build/_deps/hiredis-amd64 trixie libhiredis-dev
#
# Leaves the packages' files below DEST/root. Shared objects of the packages are removed
# so that the programs link the static libraries and need nothing more on the board;
# FETCH_DEBS_KEEP_SHARED=1 keeps them (a library the board has from its own Debian, such
# as libssl3, which the TLS module links).
set -euo pipefail

arch=${1:?architecture (amd64, arm64)}
dest=${2:?destination directory}
suite=${3:?Debian suite (bookworm, trixie)}
shift 3
[ $# -gt 0 ] || { echo "fetch-debs: no package named" >&2; exit 2; }

if [ -f "$dest/root/.complete" ]; then
    exit 0
fi

archive_uri() {
    local f uri
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f")
        if [ -n "$uri" ]; then printf '%s\n' "$uri"; return 0; fi
    done
    if [ -f /etc/apt/sources.list ]; then
        uri=$(awk '/^deb / && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
        if [ -n "$uri" ]; then printf '%s\n' "$uri"; return 0; fi
    fi
    return 1
}

# The security archive, when the machine's sources name one: a library fetched to link
# against (OpenSSL) should be the one with the security fixes a board gets.
security_uri() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /security/) { print $i; exit } }' "$f"
    done | head -n 1
    if [ -f /etc/apt/sources.list ]; then
        awk '/^deb / { for (i = 2; i <= NF; i++) if ($i ~ /:\/\/.*security/) { print $i; exit } }' /etc/apt/sources.list
    fi | head -n 1
}

uri=$(archive_uri) || { echo "fetch-debs: no Debian archive address in the apt sources" >&2; exit 1; }
sec_uri=$(security_uri | head -n 1)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "fetch-debs: $keyring missing (install debian-archive-keyring)" >&2; exit 1; }

work="$dest/apt"
rm -rf "$work" "$dest/root"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$dest/root"
cat > "$work/sources.list" <<SRC
deb [signed-by=$keyring] $uri $suite main
deb [signed-by=$keyring] $uri $suite-updates main
SRC
if [ -n "$sec_uri" ]; then
    echo "deb [signed-by=$keyring] $sec_uri $suite-security main" >> "$work/sources.list"
fi

apt_opts=(
    -o "Dir::Etc::sourcelist=$work/sources.list"
    -o "Dir::Etc::sourceparts=/nonexistent"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache"
    -o "Dir::State::status=/dev/null"
    -o "APT::Architecture=$arch"
    -o "APT::Architectures=$arch"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
    -qq
)

apt-get "${apt_opts[@]}" update
pkgs=()
for p in "$@"; do pkgs+=("$p:$arch"); done
(cd "$work" && apt-get "${apt_opts[@]}" download "${pkgs[@]}")
: > "$dest/root/.version"
for p in "$@"; do
    deb=$(ls "$work/${p}_"*.deb | head -n 1)
    dpkg-deb -x "$deb" "$dest/root"
    printf '%s %s\n' "$p" "$(dpkg-deb -f "$deb" Version)" >> "$dest/root/.version"
done
if [ "${FETCH_DEBS_KEEP_SHARED:-0}" != 1 ]; then
    find "$dest/root" -name '*.so*' -delete
fi
rm -rf "$work"
touch "$dest/root/.complete"
echo "fetch-debs: $(tr '\n' ' ' < "$dest/root/.version")($arch) in $dest/root"
