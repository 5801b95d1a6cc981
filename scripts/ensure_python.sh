#!/usr/bin/env bash
# Provides a free-threaded CPython 3.14 and a virtual environment on top of it.
#
# Order of preference:
#   1. $BRIVANTILE_PYTHON, or python3.14t on PATH, when it really is a free-threaded 3.14;
#   2. an interpreter built earlier into the per-user cache;
#   3. a fresh build from Debian's python3.14 source package into that cache.
# The upstream tarball comes from $BRIVANTILE_PYTHON_TARBALL when set (a local copy),
# otherwise from the Debian archive named by this machine's apt sources. Its sha256 is
# checked against the pinned value before anything is unpacked.
#
# Prints the path of the venv's python on its last line of stdout.
set -euo pipefail

readonly version=3.14.7
readonly tarball_name="python3.14_${version}.orig.tar.xz"
readonly tarball_sha256=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
readonly cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/brivantile"
readonly prefix="$cache_root/python-${version}t"
readonly repo_root="$(cd "$(dirname "$0")/.." && pwd)"
readonly venv="${BRIVANTILE_VENV:-$repo_root/.venv}"

log() { echo "ensure_python: $*" >&2; }

is_free_threaded_314() {
  local candidate="$1"
  [ -x "$candidate" ] || return 1
  "$candidate" - <<'PY' >/dev/null 2>&1
import sys, sysconfig
ok = sys.version_info[:2] == (3, 14) and sysconfig.get_config_var("Py_GIL_DISABLED") == 1
sys.exit(0 if ok else 1)
PY
}

debian_archive_base() {
  # The first "deb" URI of the main Debian archive in the apt sources (deb822 or one-line form).
  local uri
  uri=$(grep -hs -E '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '{print $2}' | grep -v -- '-security' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hs -E '^\s*deb\s' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
          grep -v -- '-security' | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' || true)
  fi
  [ -n "$uri" ] || { log "no Debian archive found in the apt sources"; return 1; }
  echo "${uri%/}"
}

install_build_packages() {
  local needed=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev
                liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev curl xz-utils)
  local missing=()
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing build packages: ${missing[*]}"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

fetch_tarball() {
  local dest="$1"
  if [ -n "${BRIVANTILE_PYTHON_TARBALL:-}" ]; then
    cp -- "$BRIVANTILE_PYTHON_TARBALL" "$dest"
  else
    local base
    base=$(debian_archive_base)
    log "downloading $tarball_name from the Debian archive"
    curl -fsSL --retry 3 -o "$dest" "$base/pool/main/p/python3.14/$tarball_name"
  fi
  local actual
  actual=$(sha256sum "$dest" | awk '{print $1}')
  if [ "$actual" != "$tarball_sha256" ]; then
    log "checksum mismatch for $tarball_name: got $actual"
    rm -f -- "$dest"
    return 1
  fi
}

build_interpreter() {
  install_build_packages
  local work status=0
  work=$(mktemp -d)
  build_in "$work" || status=$?
  rm -rf -- "$work"
  return "$status"
}

build_in() {
  local work="$1"
  fetch_tarball "$work/$tarball_name"
  tar -xJf "$work/$tarball_name" -C "$work"
  local src
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n 1)
  log "building free-threaded CPython $version into $prefix (a few minutes)"
  (cd "$src" &&
   ./configure --prefix="$prefix" --disable-gil --with-ensurepip=install >"$work/configure.log" 2>&1 &&
   make -j"$(nproc)" >"$work/make.log" 2>&1 &&
   make install >"$work/install.log" 2>&1) || {
    log "build failed; last lines of the logs:"; tail -n 30 "$work"/*.log >&2; return 1; }
}

choose_interpreter() {
  if [ -n "${BRIVANTILE_PYTHON:-}" ]; then
    if is_free_threaded_314 "$BRIVANTILE_PYTHON"; then echo "$BRIVANTILE_PYTHON"; return; fi
    log "BRIVANTILE_PYTHON=$BRIVANTILE_PYTHON is not a free-threaded 3.14; ignoring it"
  fi
  local on_path
  on_path=$(command -v python3.14t || true)
  if [ -n "$on_path" ] && is_free_threaded_314 "$on_path"; then echo "$on_path"; return; fi
  if ! is_free_threaded_314 "$prefix/bin/python3.14t"; then
    mkdir -p "$cache_root"
    # One build at a time per user: a second caller waits and then reuses the result.
    exec 9>"$cache_root/build.lock"
    flock 9
    is_free_threaded_314 "$prefix/bin/python3.14t" || build_interpreter
    flock -u 9
  fi
  echo "$prefix/bin/python3.14t"
}

interpreter=$(choose_interpreter)
if ! is_free_threaded_314 "$venv/bin/python" ||
   [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != "$("$interpreter" -c 'import sys; print(sys.executable)')" ]; then
  log "creating virtual environment $venv"
  rm -rf -- "$venv"
  "$interpreter" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$repo_root/requirements-dev.txt"
echo "$venv/bin/python"
