# Sourced by the ensure_*python.sh scripts: fetching, checking and building the pinned
# free-threaded CPython into the per-user cache, one build at a time per flavour.
#
# The upstream tarball comes from $BRIVANTILE_PYTHON_TARBALL when set (a local copy),
# otherwise from the Debian archive named by this machine's apt sources. Its sha256 is
# checked against the pinned value before anything is unpacked. $JOBS bounds the build's
# parallelism (default: every core).

readonly cpython_version=3.14.7
readonly cpython_tarball_name="python3.14_${cpython_version}.orig.tar.xz"
readonly cpython_tarball_sha256=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81
readonly cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/brivantile"
readonly repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly build_jobs="${JOBS:-$(nproc)}"

log() { echo "$(basename "$0" .sh): $*" >&2; }

is_free_threaded_314() {
  local candidate="$1"; shift
  [ -x "$candidate" ] || return 1
  # "$@" is a launcher (setarch) for interpreters that need one to start at all.
  "$@" "$candidate" - <<'PY' >/dev/null 2>&1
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
    log "downloading $cpython_tarball_name from the Debian archive"
    curl -fsSL --retry 3 -o "$dest" "$base/pool/main/p/python3.14/$cpython_tarball_name"
  fi
  local actual
  actual=$(sha256sum "$dest" | awk '{print $1}')
  if [ "$actual" != "$cpython_tarball_sha256" ]; then
    log "checksum mismatch for $cpython_tarball_name: got $actual"
    rm -f -- "$dest"
    return 1
  fi
}

# The file an install writes last, naming what was built. The interpreter's binary runs long
# before `make install` has put in its compiled modules (_posixsubprocess, _ssl...): a prefix
# without the marker is an install cut short, or still going on, and is never used.
readonly ready_marker=.brivantile-ready

cpython_ready_line() { echo "CPython $cpython_version $*"; }

# is_cpython_ready PREFIX LAUNCHER CONFIGURE_ARGS...: PREFIX holds a finished install of this
# version built with these arguments, which runs.
is_cpython_ready() {
  local prefix="$1" launcher="$2"; shift 2
  [ "$(cat -- "$prefix/$ready_marker" 2>/dev/null)" = "$(cpython_ready_line "$@")" ] &&
    # shellcheck disable=SC2086
    is_free_threaded_314 "$prefix/bin/python3.14t" $launcher
}

# build_cpython PREFIX LAUNCHER CONFIGURE_ARGS...: configures, builds and installs into PREFIX.
# LAUNCHER (may be empty) wraps every step, since the build runs the interpreter it builds.
# The caller may set cpython_compileall_opts (how `make install` precompiles the standard
# library) and define after_cpython_install SRC_DIR PREFIX, run after the install.
build_cpython() {
  local prefix="$1" launcher="$2"; shift 2
  install_build_packages
  local work status=0
  work=$(mktemp -d)
  # An interrupted build (a CI run cancelled) leaves no sources behind either.
  trap 'rm -rf -- "$work"' EXIT
  build_cpython_in "$work" "$prefix" "$launcher" "$@" || status=$?
  rm -rf -- "$work"
  trap - EXIT
  return "$status"
}

build_cpython_in() {
  local work="$1" prefix="$2" launcher="$3"; shift 3
  # Called from a `||` list, where a failing step does not stop the function by itself.
  fetch_tarball "$work/$cpython_tarball_name" || return 1
  tar -xJf "$work/$cpython_tarball_name" -C "$work" || return 1
  local src
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n 1)
  log "building CPython $cpython_version ($*) into $prefix (several minutes)"
  (cd "$src" &&
   $launcher ./configure --prefix="$prefix" "$@" >"$work/configure.log" 2>&1 &&
   $launcher make -j"$build_jobs" >"$work/make.log" 2>&1 &&
   $launcher make install COMPILEALL_OPTS="${cpython_compileall_opts:--j$build_jobs}" >"$work/install.log" 2>&1) || {
    log "build failed; last lines of the logs:"; tail -n 30 "$work"/*.log >&2; return 1; }
  if declare -F after_cpython_install >/dev/null; then after_cpython_install "$src" "$prefix" || return 1; fi
  # Last of all: from here on the interpreter counts as ready.
  cpython_ready_line "$@" >"$prefix/$ready_marker"
}

# ensure_cpython PREFIX LOCK_NAME LAUNCHER CONFIGURE_ARGS...: builds unless PREFIX already
# holds a finished install. One build at a time per lock: a second caller waits, and then
# reuses the result or, when that build failed, builds itself. Whatever an unfinished install
# left in PREFIX is removed first.
ensure_cpython() {
  local prefix="$1" lock_name="$2" launcher="$3"; shift 3
  is_cpython_ready "$prefix" "$launcher" "$@" && return 0
  mkdir -p "$cache_root"
  exec 9>"$cache_root/$lock_name"
  flock 9
  local status=0
  if ! is_cpython_ready "$prefix" "$launcher" "$@"; then
    if [ -e "$prefix" ]; then log "removing $prefix: no finished install of $(cpython_ready_line "$@")"; fi
    rm -rf -- "$prefix"
    build_cpython "$prefix" "$launcher" "$@" || status=$?
  fi
  flock -u 9
  return "$status"
}

# ensure_venv VENV INTERPRETER LAUNCHER: a venv on INTERPRETER (recreated when it was made on
# another one, or its making was cut short) with the development requirements installed.
ensure_venv() {
  local venv="$1" interpreter="$2" launcher="$3"
  # The venv's python runs before its pip is in: the marker, written once `venv` is done,
  # tells a finished venv from one cut short, which would fail every later pip install.
  # shellcheck disable=SC2086
  if [ ! -f "$venv/$ready_marker" ] || ! is_free_threaded_314 "$venv/bin/python" $launcher ||
     [ "$($launcher "$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != \
       "$($launcher "$interpreter" -c 'import sys; print(sys.executable)')" ]; then
    log "creating virtual environment $venv"
    rm -rf -- "$venv"
    $launcher "$interpreter" -m venv "$venv"
    : >"$venv/$ready_marker"
  fi
  $launcher "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$repo_root/requirements-dev.txt"
}
