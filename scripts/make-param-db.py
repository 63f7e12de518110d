#!/usr/bin/env python3
"""Builds the sample parameter database of the default tool home from the
GRIB parameter definitions of Debian's libeccodes-data.

Each of paramId.def, shortName.def, name.def and units.def lists blocks
"'<value>' = { <conditions> }"; a parameter is the set of blocks with the
same conditions. The output is ";"-separated with the header
"Name;Short name;Units;ID;Format;Access method", one row per parameter id.

usage: make-param-db.py [definitions-folder] > ifs-param-db.csv
"""
import os
import re
import sys

BLOCK = re.compile(r"'([^']*)'\s*=\s*\{([^}]*)\}", re.S)

# Tables read in this order; the first definition of a parameter id wins.
SOURCES = [
    ("grib2", "grib2"),
    ("grib2/localConcepts/ecmf", "grib2"),
    ("grib1/localConcepts/ecmf", "grib1"),
]


def read_blocks(path):
    """Map from a block's normalised conditions to its value."""
    out = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return out
    for value, body in BLOCK.findall(text):
        key = " ".join(body.split())
        out.setdefault(key, value)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/eccodes/definitions"
    rows = {}
    for folder, fmt in SOURCES:
        base = os.path.join(root, folder)
        ids = read_blocks(os.path.join(base, "paramId.def"))
        short = read_blocks(os.path.join(base, "shortName.def"))
        names = read_blocks(os.path.join(base, "name.def"))
        units = read_blocks(os.path.join(base, "units.def"))
        for cond, pid in ids.items():
            sn = short.get(cond, "")
            if not sn or pid in rows:
                continue
            rows[pid] = (names.get(cond, ""), sn, units.get(cond, ""), pid, fmt, "sample")
    if not rows:
        sys.exit("make-param-db: no parameter definitions found under " + root)

    def field(v):
        v = v.replace("\n", " ").strip()
        if ";" in v or '"' in v:
            v = '"' + v.replace('"', '""') + '"'
        return v

    sys.stdout.write("Name;Short name;Units;ID;Format;Access method\n")
    for pid in sorted(rows, key=lambda p: (int(p) if p.isdigit() else 10**12, p)):
        sys.stdout.write(";".join(field(v) for v in rows[pid]) + "\n")


if __name__ == "__main__":
    main()
