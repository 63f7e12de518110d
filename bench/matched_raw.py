"""Runs the matched-files cases of bench/matched_raw.sh: zem-py on a sample
archive of 200 hourly stations over 120 days, over its last 30 days and over
all 120, hourly pairs (time_average "raw"), with and without matched files
(save_matched_data), the archive's own run configuration otherwise (but the
zonal section, which its single-level fields cannot give). Prints wall time,
CPU time (user + sys) and peak memory of every run (/usr/bin/time -v), a
table of the medians with the machine's load, and the targets; exits with
status 1 when one is missed.

    python3 matched_raw.py --build BUILD --work WORK [--runs N] [--keep DIR]

Both periods read one archive, so that they read files of the same kinds:
exp2's last month is a GRIB file, and ecCodes keeps the tables it loads
for the first GRIB file it reads (about 44 MB) for the rest of the process.
An archive of 30 days of its own has no GRIB file, and the two peaks would
then differ by that library's tables, not by the period.

Targets: with matched files, the peak over 120 days at most 1.2 times the
peak over 30 days, and at most 1.5 times the peak of the same 120-day run
without matched files. --keep DIR copies each case's outputs of its last
run (the log aside) to DIR/<case>, for a byte comparison with another build.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

# The machine's load and a run under /usr/bin/time -v, as the evaluation cases measure them.
from evaluation_cases import loadavg, measure

STATIONS = 200
ARCHIVE_DAYS = 120
# The periods (first and last day): the archive's last 30 days, and all 120.
PERIODS = {30: ("2024-03-31", "2024-04-29"), 120: ("2024-01-01", "2024-04-29")}


def ensure_archive(build, work, days):
    archive = os.path.join(work, f"archive-{STATIONS}-{days}d")
    if os.path.exists(os.path.join(archive, "run.json")):
        return archive
    print(f"writing the sample archive {archive} ({STATIONS} stations, {days} days) ...", flush=True)
    subprocess.run([os.path.join(build, "src", "apps", "zem-sample-archive"), "--size", "bench", "--stations",
                    str(STATIONS), "--days", str(days), archive], check=True, stdout=subprocess.DEVNULL)
    return archive


def write_config(archive, days, matched, out_dir, path):
    c = json.load(open(os.path.join(archive, "run.json")))
    c["start_date"], c["end_date"] = PERIODS[days]
    c["output_base_name"] = os.path.join(out_dir, "bench")
    c["time_average"] = "raw"
    # The archive's steps but the zonal section, which its single-level
    # fields cannot give.
    c["processing_steps"] = "collocation_map,scatter,taylor,bias_map"
    c["save_matched_data"] = matched
    json.dump(c, open(path, "w"), indent=2)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep")
    a = ap.parse_args()
    if a.runs < 1:
        sys.exit("--runs needs at least 1")
    os.makedirs(a.work, exist_ok=True)
    print(f"machine: {os.cpu_count()} cores, load (1/5/15 min) {loadavg()}; {a.runs} run(s) per case", flush=True)
    cases = [(days, matched) for days in PERIODS for matched in (True, False)]
    results = {}
    archive = ensure_archive(a.build, a.work, ARCHIVE_DAYS)
    for days, matched in cases:
        name = f"raw{days}{'' if matched else '-unmatched'}"
        case_dir = os.path.join(a.work, name)
        os.makedirs(case_dir, exist_ok=True)
        out_dir = os.path.join(case_dir, "out")
        config = os.path.join(case_dir, "run.json")
        write_config(archive, days, matched, out_dir, config)
        rows = []
        load_before = loadavg()
        for i in range(a.runs):
            shutil.rmtree(out_dir, ignore_errors=True)
            wall, cpu, kb = measure([os.path.join(a.build, "src", "apps", "zem-py"), config],
                                    os.path.join(case_dir, "zem"))
            rows.append((wall, cpu, kb))
            print(f"[{name}] run {i + 1}/{a.runs}: {wall:8.2f} s wall {cpu:8.2f} s cpu {kb / 1024:8.0f} MB peak   "
                  f"(load {loadavg()})", flush=True)
        results[name] = ([statistics.median(r[k] for r in rows) for k in range(3)], load_before, loadavg())
        if a.keep:
            kept = os.path.join(a.keep, name)
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(out_dir, kept, ignore=shutil.ignore_patterns("*.log"))

    print()
    print(f"Medians of {a.runs} run(s) (wall and CPU = user + sys in s, peak resident memory in MB):")
    head = f"{'case':20s} {'wall':>8s} {'cpu':>8s} {'peak':>7s} | load before -> after"
    print(head)
    print("-" * len(head))
    for name, ((wall, cpu, kb), before, after) in results.items():
        print(f"{name:20s} {wall:8.2f} {cpu:8.2f} {kb / 1024:7.0f} | {before} -> {after}")
    print()
    print("Targets:")
    ok = True

    def check(text, value, limit):
        nonlocal ok
        good = value <= limit
        ok &= good
        print(f"  {'met   ' if good else 'MISSED'} {text}: {value:.2f} (target <= {limit:.2f})")

    peak = {name: r[0][2] for name, r in results.items()}
    check("matched files: peak over 120 days / over 30 days", peak["raw120"] / peak["raw30"], 1.2)
    check("120 days: peak with matched files / without", peak["raw120"] / peak["raw120-unmatched"], 1.5)
    print(f"machine load (1/5/15 min) at the end: {loadavg()}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
