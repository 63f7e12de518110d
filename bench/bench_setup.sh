# shellcheck shell=bash
# Shell functions every benchmark script starts with: sourced by the
# bench/*.sh that keep fixtures between runs.

# Sets `work` to the folder NAME where the benchmark keeps its fixtures for
# the next run, under $ZEM_BENCH_TMP (default /work/tmp-bench when it exists,
# else $TMPDIR or /tmp), and makes it.
#   bench_work NAME
bench_work() {
  local base="${TMPDIR:-/tmp}"
  [ -d /work/tmp-bench ] && base=/work/tmp-bench
  work="${ZEM_BENCH_TMP:-$base}/$1"
  mkdir -p "$work"
}

# Sets `py` to the system's python3 (the one whose packages Debian installs).
bench_python() {
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
}
