#!/usr/bin/env bash
# Provides a free-threaded CPython 3.14 built with ThreadSanitizer, and a virtual environment
# on top of it, for the threaded Python tests against a -fsanitize=thread extension: TSan only
# sees the synchronisation of code it instrumented, so the interpreter has to be instrumented too.
# Built once per machine into the per-user cache, from the same pinned tarball as the plain one.
#
# The interpreter starts only under tsan_run.sh (a conventional address-space layout). The
# races its own developers know of and accept (Tools/tsan in its sources) are copied into the
# venv as tsan-suppressions.txt, for the test runs: those reports are about the interpreter,
# which this project cannot change.
#
# With --interpreter-only, stops after the interpreter (for starting its long build early, in
# the background). Otherwise prints the path of the venv's python on its last line of stdout.
set -euo pipefail
source "$(dirname "$0")/cpython_build.sh"

readonly interpreter_prefix="$cache_root/python-${cpython_version}t-tsan"
readonly venv_dir="${BRIVANTILE_TSAN_VENV:-$repo_root/.venv-tsan}"
readonly tsan_launcher="$repo_root/scripts/tsan_run.sh"
readonly suppressions=share/tsan-suppressions.txt

after_cpython_install() {
  install -m 644 "$1/Tools/tsan/suppressions_free_threading.txt" "$2/$suppressions"
}

# Building the interpreter and installing packages run the interpreter's code only: reports
# there are not this project's to fix, and must not fail the setup.
export TSAN_OPTIONS=report_bugs=0
# Everything run under TSan is several times slower, so the install skips what the tests do
# not use: pip in the interpreter itself (the venv gets its own) and precompiling the whole
# standard library at three optimisation levels (only the top level is; the rest compiles on
# first import).
cpython_compileall_opts="-j$build_jobs -l"
ensure_cpython "$interpreter_prefix" build-tsan.lock "$tsan_launcher" \
  --disable-gil --with-thread-sanitizer --with-ensurepip=no
[ "${1:-}" = --interpreter-only ] && exit 0
ensure_venv "$venv_dir" "$interpreter_prefix/bin/python3.14t" "$tsan_launcher"
install -m 644 "$interpreter_prefix/$suppressions" "$venv_dir/tsan-suppressions.txt"
echo "$venv_dir/bin/python"
