#!/usr/bin/env python3
"""Prints one line for each test that failed in a ctest run: its name, the
first thing it said went wrong (a failed check with the lines after it, a
sanitizer's report, an overrun) and the last lines it printed (where a wait
that ran out shows what it waited on), folded into one line. A log keeps
only the end of a long run's output: these lines go last, so that what
failed and why is in it.

  failure-digest.py LABEL LASTTEST_LOG
"""

import re
import sys

MAX_TESTS = 5
MAX_CHARS = 700
TAIL_LINES = 24
TAIL_CHARS = 3000
# What marks the first sign of a failure in a test's output, most telling first.
SIGNS = [
    re.compile(r": Failure$"),
    re.compile(r"WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer"),
    re.compile(r"ran over \d+ s"),
    re.compile(r"\bFailed\b|\berror\b", re.IGNORECASE),
]


def blocks(text):
    """(name, output lines, verdict) for each test the log holds."""
    parts = re.split(r"^\d+/\d+ Testing: ", text, flags=re.MULTILINE)
    for part in parts[1:]:
        name = part.split("\n", 1)[0].strip()
        out_at = part.find("\nOutput:\n")
        end_at = part.find("\n<end of output>")
        output = part[out_at + 9:end_at] if 0 <= out_at < end_at else ""
        verdict = ""
        m = re.search(r"^Test (Passed|Failed|Not Run|Skipped)[^\n]*", part[max(end_at, 0):], re.MULTILINE)
        if m:
            verdict = m.group(0)
        yield name, output.split("\n"), verdict


def fold(lines, limit):
    said = " | ".join(l.strip() for l in lines)
    return said if len(said) <= limit else said[:limit] + " ..."


def digest(lines):
    """The first sign of the failure and, when they are not among it, the
    last lines of the output."""
    # gtest's own frame lines say nothing of the failure.
    lines = [l.rstrip() for l in lines if l.strip() and not re.match(r"\[(  FAILED  |-{10}|={10}|  PASSED  )\]", l)]
    for sign in SIGNS:
        for i, line in enumerate(lines):
            if sign.search(line):
                said = fold(lines[i:i + 6], MAX_CHARS)
                # The message of this failure ends where the next one begins.
                end = next((j for j in range(i + 1, len(lines)) if SIGNS[0].search(lines[j])), len(lines))
                if i + 6 < end:
                    said += " || last: " + fold(lines[max(i + 6, end - TAIL_LINES):end], TAIL_CHARS)
                return said
    return fold(lines[-3:], MAX_CHARS)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    label, path = sys.argv[1], sys.argv[2]
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print("%s: no test log to read (%s)" % (label, e))
        return 0
    failed = {}
    for name, lines, verdict in blocks(text):
        if verdict.startswith("Test Failed") and name not in failed:
            failed[name] = digest(lines)
    for name, said in list(failed.items())[:MAX_TESTS]:
        print("%s failed: %s: %s" % (label, name, said))
    if len(failed) > MAX_TESTS:
        print("%s: %d more failed (the log above has them)" % (label, len(failed) - MAX_TESTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
