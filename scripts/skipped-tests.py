#!/usr/bin/env python3
"""The tests a ctest run skipped, with their reasons, from its JUnit file.

Usage: skipped-tests.py <junit.xml>
Prints "N tests skipped" and, for each reason GoogleTest gave (the lines
between "<file>:<line>: Skipped" and "[  SKIPPED ]"), how many tests gave it
and which. Disabled tests are not counted: they never run.
"""
import collections
import re
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED_AT = re.compile(r"^\S+:\d+: Skipped$")


def reason_of(output, fallback):
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if SKIPPED_AT.match(line):
            said = []
            for rest in lines[at + 1:]:
                if rest.startswith("[  SKIPPED ]") or rest.startswith("[       OK ]"):
                    break
                said.append(rest)
            return " ".join(part.strip() for part in said if part.strip()) or fallback
    return fallback


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
    except (OSError, ElementTree.ParseError) as error:
        sys.exit(f"skipped-tests: cannot read {sys.argv[1]}: {error}")
    by_reason = collections.defaultdict(list)
    for case in root.iter("testcase"):
        if case.get("status") != "notrun" or case.find("skipped") is None:
            continue
        output = case.findtext("system-out") or ""
        # ctest's own word when the output names no reason.
        said = case.find("skipped").get("message") or ""
        fallback = "(no reason given)" if said == "SKIP_REGULAR_EXPRESSION_MATCHED" else said
        by_reason[reason_of(output, fallback or "(no reason given)")].append(case.get("name"))
    count = sum(len(names) for names in by_reason.values())
    print(f"{count} test{'' if count == 1 else 's'} skipped" + (":" if count else ""))
    for reason, names in sorted(by_reason.items(), key=lambda item: (-len(item[1]), item[0])):
        shown = ", ".join(sorted(names)[:3]) + (", ..." if len(names) > 3 else "")
        print(f"  {len(names)} x {reason} ({shown})")


if __name__ == "__main__":
    main()
