#!/usr/bin/env python3
"""Sums GoogleTest XML reports: prints '<tier>: N passed, N failed' and exits 1 on failure."""
import pathlib
import sys
import xml.etree.ElementTree as ET

tier, folder = sys.argv[1], pathlib.Path(sys.argv[2])
expected = int(sys.argv[3]) if len(sys.argv) > 3 else 0
passed = failed = 0
reports = sorted(folder.glob("*.xml"))
for report in reports:
    root = ET.parse(report).getroot()
    for case in root.iter("testcase"):
        if case.get("result", "completed") == "skipped" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None:
            failed += 1
        else:
            passed += 1
# A test program that crashed leaves no report: count it as a failure.
missing = max(0, expected - len(reports))
failed += missing
print(f"{tier}: {passed} passed, {failed} failed" + (f" ({missing} program(s) left no report)" if missing else ""))
sys.exit(1 if failed else 0)
