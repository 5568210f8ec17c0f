# shellcheck shell=bash
# Sourced by the steps of scripts/ci.d/, from the repository's top folder: what several
# steps do alike. Messages start with the step's name, $ci_step (its file name without .sh).
#
#   ci_fail MESSAGE                 prints "STEP: MESSAGE" on standard error, ends the step (1)
#   ci_root_or_skip REASON          unless run as root: prints "STEP: skipped: REASON" and
#                                   ends the step, which passes
#   ci_need_tools TOOL...           ends the step when a tool is not installed
#   ci_reuse_hiredis                sets the array ci_hiredis to the -DPROV_HIREDIS_ROOT of
#                                   the hiredis an earlier build fetched for this machine
#                                   (empty when none did), rather than fetching it again
#   ci_package BUILD                the Debian packages of a built tree, in BUILD/packages
#   ci_release_packages DIR [GLOB]  builds the release preset and its packages when DIR
#                                   holds no package matching GLOB (default *_amd64.deb)
#   ci_random_password BYTES        prints a password of BYTES random bytes (base64, no / + =)
#   ci_package_site_file FILE       writes an owner-only site file: the package server on
#                                   loopback with a random throwaway package password

ci_step=$(basename "$0" .sh)
# Set here, read by the steps.
# shellcheck disable=SC2034
ci_hiredis=()

ci_fail() {
  echo "$ci_step: $1" >&2
  exit 1
}

ci_root_or_skip() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$ci_step: skipped: $1"
    exit 0
  fi
}

ci_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || ci_fail "$tool is not installed (scripts/setup.sh installs it)"
  done
}

ci_reuse_hiredis() {
  local root
  ci_hiredis=()
  for root in build/*/_deps/hiredis-"$(dpkg --print-architecture)"/root; do
    if [ -d "$root" ]; then
      # shellcheck disable=SC2034
      ci_hiredis=("-DPROV_HIREDIS_ROOT=$PWD/$root")
      return 0
    fi
  done
}

ci_package() {
  (cd "$1" && cpack -G DEB >/dev/null)
}

ci_release_packages() {
  local dir=$1 glob=${2:-*_amd64.deb}
  # The glob is meant to expand here.
  # shellcheck disable=SC2086
  if ! ls "$dir"/$glob >/dev/null 2>&1; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)"
    ci_package build/release
  fi
}

ci_random_password() {
  head -c "$1" /dev/urandom | base64 | tr -d '/+='
}

ci_package_site_file() {
  (
    umask 077
    : >"$1"
    chmod 600 "$1"
    printf 'PROV_PACKAGE_SERVER=127.0.0.1\nPROV_PACKAGE_PASSWORD=%s\n' "$(ci_random_password 24)" >"$1"
  )
}
