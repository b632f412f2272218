#!/usr/bin/env python3
"""Prints the benchmark table from hyperfine's JSON files and the counts file."""
import glob
import json
import os
import statistics
import sys

folder, count = sys.argv[1], int(sys.argv[2])
cases = {}
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    case = os.path.basename(path).rsplit(".", 2)[0]
    for result in json.load(open(path))["results"]:
        cases.setdefault(case, {}).setdefault(result["command"], []).extend(result["times"])

ok = True
print(f"{'case':<14} {'command':<10} {'median ms':>10} {'x floor':>8}  target")
for case, commands in cases.items():
    med = {name: statistics.median(times) * 1000 for name, times in commands.items()}
    floor = med["floor"]
    limit = 1.2 if case.startswith("1 ") else 1.3
    for name, ms in med.items():
        target = ""
        # The progress lines read through a pipe cost a write each: shown, no target.
        if name == "ours" and "pipe" not in case:
            fast = all(ms < other for n, other in med.items() if n not in ("ours", "floor"))
            good = ms <= limit * floor and fast
            ok &= good
            target = f"{'pass' if good else 'FAIL'} (<= {limit}x floor, faster than every peer)"
        print(f"{case:<14} {name:<10} {ms:>10.2f} {ms / floor:>8.2f}  {target}")
    print()

for line in open(os.path.join(folder, "syscalls")):
    kind, what, value, *rest = line.split()
    if kind == "syscalls":
        per = int(value) / count
        limit = 8 if what == "tif" else 6
        good = per <= limit
        ok &= good
        print(f"system calls per {what:<4} {per:6.2f}   {'pass' if good else 'FAIL'} (<= {limit})")
    else:
        good = int(value) <= 4096
        ok &= good
        print(f"peak memory {what:<22} {value:>6} KiB   {'pass' if good else 'FAIL'} (<= 4096 KiB)")
print("\nall targets met" if ok else "\nsome targets missed")
