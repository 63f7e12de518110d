# Shell functions of the benchmarks that time whole evaluations (zem-py)
# side by side: sourced by bench/file_counts.sh and bench/obs_join_memory.sh.

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# Runs `zem-py <out>.json` of build folder BIN under /usr/bin/time and adds
# its peak resident memory (MB), wall time and CPU time (user + system, s)
# to <record>.peak, .wall and .cpu; then keeps only the run's CSV tables.
# Fails (after recording) when zem-py does.
#   timed_run BIN OUT RECORD
timed_run() {
  local bin="$1" out="$2" record="$3" ok=0
  /usr/bin/time -v -o "$out.time" "$bin/src/apps/zem-py" "$out.json" >"$out.stdout" 2>&1 || ok=1
  awk -F': ' '/Maximum resident set size/ {printf "%d\n", $2 / 1024}' "$out.time" >>"$record.peak"
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' \
    "$out.time" >>"$record.wall"
  awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.1f\n", u + s}' "$out.time" >>"$record.cpu"
  # The charts are not compared: only the tables are kept.
  find "$out" -type f ! -name '*.csv' -delete
  return $ok
}

# The medians of RECORD's runs and their ratios to BASE's, as the columns
# "peak MB", "x peak", "wall s", "x wall", "cpu s", "x cpu".
#   measures RECORD BASE
measures() {
  local p w c bp bw bc
  p="$(median <"$1.peak")" w="$(median <"$1.wall")" c="$(median <"$1.cpu")"
  bp="$(median <"$2.peak")" bw="$(median <"$2.wall")" bc="$(median <"$2.cpu")"
  printf '%9s %7s %8s %7s %8s %7s' "$p" "$(awk -v a="$p" -v b="$bp" 'BEGIN {printf "%.2f", a / b}')" \
    "$w" "$(awk -v a="$w" -v b="$bw" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "$c" "$(awk -v a="$c" -v b="$bc" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
}
measures_header() { printf '%9s %7s %8s %7s %8s %7s' "peak MB" "x peak" "wall s" "x wall" "cpu s" "x cpu"; }

# Compares the CSV tables under folder A with those under folder B, byte
# for byte; a table that differs is passed to the command SAME (when given)
# as "SAME a b", which may accept it as close. Sets tables_total,
# tables_differ, tables_close and tables_extra (tables only B holds), and
# names each table that differs on standard error after TAG.
#   compare_tables TAG A B [SAME]
compare_tables() {
  local tag="$1" a="$2" b="$3" same="${4:-}" f
  tables_total=0 tables_differ=0 tables_close=0
  while IFS= read -r f; do
    tables_total=$((tables_total + 1))
    cmp -s "$a/$f" "$b/$f" && continue
    if [ -n "$same" ] && [ -e "$b/$f" ] && "$same" "$a/$f" "$b/$f"; then
      tables_close=$((tables_close + 1))
      continue
    fi
    tables_differ=$((tables_differ + 1))
    echo "$tag: $f differs" >&2
  done < <(cd "$a" && find . -name '*.csv' | sort)
  tables_extra="$(comm -13 <(cd "$a" && find . -name '*.csv' | sort) <(cd "$b" && find . -name '*.csv' | sort) | wc -l)"
}
