#!/usr/bin/env bash
# Provides a free-threaded CPython 3.14 and a virtual environment on top of it.
#
# Order of preference:
#   1. $BRIVANTILE_PYTHON, or python3.14t on PATH, when it really is a free-threaded 3.14;
#   2. an interpreter built earlier into the per-user cache;
#   3. a fresh build of the pinned source tarball into that cache (see cpython_build.sh).
#
# Prints the path of the venv's python on its last line of stdout.
set -euo pipefail
source "$(dirname "$0")/cpython_build.sh"

readonly interpreter_prefix="$cache_root/python-${cpython_version}t"
readonly venv_dir="${BRIVANTILE_VENV:-$repo_root/.venv}"

choose_interpreter() {
  if [ -n "${BRIVANTILE_PYTHON:-}" ]; then
    if is_free_threaded_314 "$BRIVANTILE_PYTHON"; then echo "$BRIVANTILE_PYTHON"; return; fi
    log "BRIVANTILE_PYTHON=$BRIVANTILE_PYTHON is not a free-threaded 3.14; ignoring it"
  fi
  local on_path
  on_path=$(command -v python3.14t || true)
  if [ -n "$on_path" ] && is_free_threaded_314 "$on_path"; then echo "$on_path"; return; fi
  ensure_cpython "$interpreter_prefix" build.lock "" --disable-gil --with-ensurepip=install || exit 1
  echo "$interpreter_prefix/bin/python3.14t"
}

interpreter=$(choose_interpreter)
ensure_venv "$venv_dir" "$interpreter" ""
echo "$venv_dir/bin/python"
