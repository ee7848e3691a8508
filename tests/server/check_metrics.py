#!/usr/bin/python3
"""Checks a Prometheus text exposition (format 0.0.4) read from standard input.

First prometheus_client's own parser (Debian's python3-prometheus-client) reads
it; then the rules that parser lets pass are checked line by line: every line
is a HELP, a TYPE or a sample; each family has one HELP and one TYPE before its
samples, and its samples are together; names and labels are well formed;
counters end in _total; no sample repeats; a histogram's buckets rise in le,
never decrease, end with le="+Inf" equal to _count, and _sum is there.

Prints the samples as one JSON object, "name{label="value",...}" (labels
sorted) to value, and exits 0; on any fault prints it to standard error and
exits 1.
"""

import json
import math
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(
    rf"^(?P<name>{NAME})(?:\{{(?P<labels>{LABEL}(?:,{LABEL})*)?\}})? "
    r"(?P<value>[-+]?(?:[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|Inf|NaN))$"
)
HELP = re.compile(rf"^# HELP (?P<name>{NAME}) (?P<text>.+)$")
TYPE = re.compile(rf"^# TYPE (?P<name>{NAME}) (?P<type>counter|gauge|histogram|summary|untyped)$")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("", "_sum", "_count")}


def fail(line_no, message):
    sys.stderr.write(f"line {line_no}: {message}\n")
    sys.exit(1)


def family_of(sample_name, types):
    if sample_name in types:
        return sample_name
    for family, kind in types.items():
        for suffix in SUFFIXES.get(kind, ()):
            if suffix and sample_name == family + suffix:
                return family
    return None


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own verdict
        sys.stderr.write(f"prometheus_client cannot parse it: {e}\n")
        sys.exit(1)
    if not text.endswith("\n"):
        fail(text.count("\n") + 1, "the text does not end with a line feed")

    types, helps, seen, closed = {}, set(), set(), set()
    current = None
    buckets = {}
    for no, line in enumerate(text.split("\n")[:-1], start=1):
        if m := HELP.match(line):
            if m["name"] in helps:
                fail(no, f"second HELP for {m['name']}")
            helps.add(m["name"])
            continue
        if m := TYPE.match(line):
            name = m["name"]
            if name in types:
                fail(no, f"second TYPE for {name}")
            if m["type"] == "counter" and not name.endswith("_total"):
                fail(no, f"counter {name} does not end in _total")
            types[name] = m["type"]
            if current:
                closed.add(current)
            current = name
            continue
        m = SAMPLE.match(line)
        if not m:
            fail(no, f"not a HELP, TYPE or sample line: {line!r}")
        family = family_of(m["name"], types)
        if family is None:
            fail(no, f"sample {m['name']} before its TYPE")
        if family != current or family in closed:
            fail(no, f"sample {m['name']} apart from the rest of {family}")
        if family not in helps:
            fail(no, f"{family} has no HELP")
        labels = m["labels"] or ""
        key = (m["name"], labels)
        if key in seen:
            fail(no, f"repeated sample {m['name']}{{{labels}}}")
        seen.add(key)
        if types[family] == "histogram" and m["name"].endswith("_bucket"):
            le = re.search(r'le="([^"]*)"', labels)
            if not le:
                fail(no, "bucket without le")
            buckets.setdefault(family, []).append((le.group(1), float(m["value"])))

    samples = {}
    for family in families:
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            samples[f"{s.name}{{{labels}}}" if labels else s.name] = s.value

    for family, rows in buckets.items():
        bounds = [math.inf if le == "+Inf" else float(le) for le, _ in rows]
        counts = [c for _, c in rows]
        if bounds != sorted(bounds) or len(set(bounds)) != len(bounds):
            fail(0, f"{family}: le does not rise")
        if bounds[-1] != math.inf:
            fail(0, f"{family}: the last bucket is not +Inf")
        if any(b < a for a, b in zip(counts, counts[1:])):
            fail(0, f"{family}: a bucket holds fewer than the one before")
        if samples.get(f"{family}_count") != counts[-1]:
            fail(0, f"{family}: _count differs from the +Inf bucket")
        if f"{family}_sum" not in samples:
            fail(0, f"{family}: no _sum")

    print(json.dumps(samples, sort_keys=True))


if __name__ == "__main__":
    main()
