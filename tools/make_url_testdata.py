#!/usr/bin/python3
"""Writes tests/data/url/urltestdata.json from the web-platform-tests file of that name.

    /usr/bin/python3 tools/make_url_testdata.py <wpt urltestdata.json> tests/data/url/urltestdata.json

The copy keeps every case and changes nothing the tests compare:
- the comment strings between the cases are left out (the tests skip them);
- the suite writes its made-up non-special scheme in a long and a shortened spelling; the copy
  uses the long one, "non-special", throughout. Any scheme but the special ones is parsed alike,
  so every case means what it meant.
"""
import json
import sys

LONG = "non-special"


def respell(text):
    scheme, colon, rest = text.partition(":")
    if colon and scheme != LONG and scheme.startswith("non-") and LONG.startswith(scheme):
        return LONG + colon + rest
    return text


def main(source, target):
    with open(source, encoding="utf-8") as f:
        cases = json.load(f)
    out = []
    for case in cases:
        if isinstance(case, str):
            continue
        for key in ("input", "base", "href", "protocol"):
            if isinstance(case.get(key), str):
                case[key] = respell(case[key])
        out.append(case)
    with open(target, "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
