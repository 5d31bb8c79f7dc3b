#!/usr/bin/env python3
"""Writes text/src/unicode_tables.inc, the character tables of text/src/unicode.cpp.

The tables come from the Unicode Character Database as Debian's unicode-data package installs it
(/usr/share/unicode). To regenerate after a Unicode update:

    apt-get install -y --no-install-recommends unicode-data
    python3 text/generate_tables.py [--ucd /usr/share/unicode] [--output text/src/unicode_tables.inc]

Every table is sorted by code point, so that unicode.cpp looks characters up by binary search.
"""

import argparse
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent


def read_records(path):
    """The semicolon-separated fields of each data line of a UCD file, comments removed."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def file_version(path):
    """The Unicode version a UCD file names in its first line ("# SpecialCasing-15.0.0.txt")."""
    with open(path, encoding="utf-8") as lines:
        match = re.search(r"-(\d+\.\d+\.\d+)\.txt", lines.readline())
    if not match:
        sys.exit(f"{path}: no Unicode version in its first line")
    return match.group(1)


def code_points(field):
    """The code points of a UCD range field: "0041" or "0041..005A"."""
    first, _, last = field.partition("..")
    return range(int(first, 16), int(last or first, 16) + 1)


def read_unicode_data(path):
    """General categories and simple lower-case mappings from UnicodeData.txt. A pair of
    "<…, First>" and "<…, Last>" lines stands for every code point between them."""
    categories = {}
    lower = {}
    range_first = None
    for fields in read_records(path):
        code_point = int(fields[0], 16)
        name, category = fields[1], fields[2]
        if name.endswith(", First>"):
            range_first = code_point
            continue
        if name.endswith(", Last>"):
            for member in range(range_first, code_point + 1):
                categories[member] = category
            range_first = None
            continue
        categories[code_point] = category
        if fields[13]:
            lower[code_point] = [int(fields[13], 16)]
    return categories, lower


def read_unconditional_lower(path):
    """The lower-case mappings of SpecialCasing.txt that hold without a condition (no fifth field
    of language or context); they replace the simple mapping of their character."""
    mappings = {}
    for fields in read_records(path):
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            continue
        mappings[int(fields[0], 16)] = [int(unit, 16) for unit in fields[1].split()]
    return mappings


def read_properties(path, wanted):
    """The code points of each property in `wanted` from a file such as DerivedCoreProperties.txt."""
    found = {name: set() for name in wanted}
    for fields in read_records(path):
        if fields[1] in found:
            found[fields[1]].update(code_points(fields[0]))
    return found


def ranges(members):
    """Sorted, merged [first, last] ranges of a set of code points."""
    result = []
    for code_point in sorted(members):
        if result and result[-1][1] + 1 == code_point:
            result[-1][1] = code_point
        else:
            result.append([code_point, code_point])
    return result


def delta_ranges(mapping):
    """Runs of one-character mappings as [first, last, delta, stride]: every stride-th code point
    from first to last maps to itself plus delta, and those between are not in the run. A stride of
    2 covers the alternating capital/small pairs of Latin Extended-A and its like."""
    result = []
    for code_point, target in sorted(mapping.items()):
        delta = target - code_point
        if result:
            first, last, run_delta, stride = result[-1]
            gap = code_point - last
            if run_delta == delta and (gap == stride or (first == last and gap in (1, 2))):
                result[-1][1] = code_point
                result[-1][3] = gap
                continue
        result.append([code_point, code_point, delta, 1])
    return result


def hex_code(code_point):
    return f"0x{code_point:04X}"


def table_lines(entries, per_line):
    lines = []
    for start in range(0, len(entries), per_line):
        lines.append("    " + " ".join(entry + "," for entry in entries[start:start + per_line]))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode", help="folder of the Unicode Character Database")
    parser.add_argument("--output", default=str(HERE / "src" / "unicode_tables.inc"))
    arguments = parser.parse_args()
    ucd = pathlib.Path(arguments.ucd)

    versions = {file_version(ucd / name) for name in ("SpecialCasing.txt", "DerivedCoreProperties.txt")}
    if len(versions) != 1:
        sys.exit(f"the UCD files come from different Unicode versions: {sorted(versions)}")
    version = versions.pop()

    categories, lower = read_unicode_data(ucd / "UnicodeData.txt")
    lower.update(read_unconditional_lower(ucd / "SpecialCasing.txt"))
    single = {c: m[0] for c, m in lower.items() if len(m) == 1 and m[0] != c}
    multiple = {c: m for c, m in lower.items() if len(m) > 1}
    if any(len(m) > 3 for m in multiple.values()):
        sys.exit("a lower-case mapping is longer than three characters")

    properties = read_properties(ucd / "DerivedCoreProperties.txt", ("Alphabetic", "Cased", "Case_Ignorable"))
    numeric = {c for c, category in categories.items() if category in ("Nd", "Nl", "No")}
    alphanumeric = properties["Alphabetic"] | numeric

    out = [
        f"// The character tables of unicode.cpp, from the Unicode Character Database {version}.",
        "// Generated by text/generate_tables.py from Debian's unicode-data package (UnicodeData.txt,",
        "// SpecialCasing.txt, DerivedCoreProperties.txt); do not edit. To regenerate:",
        "//     apt-get install -y --no-install-recommends unicode-data",
        "//     python3 text/generate_tables.py",
        "",
        "// Lowercase_Mapping to one character, as runs of { first, last, delta, stride }.",
        "constexpr LowerCaseRun lower_case_runs[] = {",
    ]
    out += table_lines([f"{{ {hex_code(f)}, {hex_code(l)}, {d}, {s} }}" for f, l, d, s in delta_ranges(single)], 3)
    out += [
        "};",
        "",
        "// Lowercase_Mapping to more than one character (unconditional SpecialCasing entries).",
        "constexpr LowerCaseExpansion lower_case_expansions[] = {",
    ]
    out += table_lines(
        [f"{{ {hex_code(c)}, {{ {', '.join(hex_code(u) for u in m + [0] * (3 - len(m)))} }} }}"
         for c, m in sorted(multiple.items())], 2)
    out += ["};"]

    for name, members, comment in (
        ("alphanumeric_ranges", alphanumeric, "Alphabetic, or general category Nd, Nl or No."),
        ("cased_ranges", properties["Cased"], "Cased."),
        ("case_ignorable_ranges", properties["Case_Ignorable"], "Case_Ignorable."),
    ):
        out += ["", f"// {comment}", f"constexpr CodePointRange {name}[] = {{"]
        out += table_lines([f"{{ {hex_code(f)}, {hex_code(l)} }}" for f, l in ranges(members)], 5)
        out += ["};"]

    pathlib.Path(arguments.output).write_text("\n".join(out) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
