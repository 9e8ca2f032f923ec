#!/usr/bin/env python3
"""Counts passed and failed test cases in a directory of GoogleTest XML reports.

A test program listed as failed by CTest whose report shows no failure (it
crashed or never wrote the report) counts as one failure of its own.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

results = sys.argv[1]
passed = failed = 0
clean_programs = set()
for path in glob.glob(os.path.join(results, "*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    program_failed = 0
    for case in root.iter("testcase"):
        if case.get("result", "completed") == "skipped" or case.get("status") == "notrun":
            continue
        if case.find("failure") is not None:
            program_failed += 1
        else:
            passed += 1
    failed += program_failed
    if program_failed == 0:
        clean_programs.add(os.path.splitext(os.path.basename(path))[0])

log = os.path.join(results, "ctest.log")
if os.path.exists(log):
    text = open(log, errors="replace").read()
    section = text.split("The following tests FAILED:")[-1] if "The following tests FAILED:" in text else ""
    for m in re.finditer(r"^\s*\d+ - (\S+)", section, re.M):
        name = m.group(1)
        if ("test_" + name) in clean_programs or not any(
                os.path.basename(p).startswith("test_" + name) for p in glob.glob(os.path.join(results, "*.xml"))):
            failed += 1
print(passed, failed)
