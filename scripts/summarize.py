#!/usr/bin/env python3
"""Sums GoogleTest XML reports: prints '<tier>: N passed, N failed, N skipped' (with the
shuffle seed when one was used) and exits 1 on failure."""
import pathlib
import sys
import xml.etree.ElementTree as ET

tier, folder = sys.argv[1], pathlib.Path(sys.argv[2])
expected = int(sys.argv[3]) if len(sys.argv) > 3 else 0
passed = failed = skipped = 0
reports = sorted(folder.glob("*.xml"))
for report in reports:
    root = ET.parse(report).getroot()
    for case in root.iter("testcase"):
        if case.get("result", "completed") == "skipped" or case.find("skipped") is not None:
            skipped += 1
            continue
        if case.find("failure") is not None:
            failed += 1
        else:
            passed += 1
# A test program that crashed leaves no report: count it as a failure.
missing = max(0, expected - len(reports))
failed += missing
seed = sys.argv[4] if len(sys.argv) > 4 else ""
notes = []
if seed:
    notes.append(f"shuffled, seed {seed}")
if missing:
    notes.append(f"{missing} program(s) left no report")
print(f"{tier}: {passed} passed, {failed} failed, {skipped} skipped" + (f" ({'; '.join(notes)})" if notes else ""))
sys.exit(1 if failed else 0)
