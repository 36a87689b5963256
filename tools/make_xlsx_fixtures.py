#!/usr/bin/python3
"""Writes the generated .xlsx fixtures in tests/data/xlsx/generated/.

Run once with Debian's python3-openpyxl (/usr/bin/python3 tools/make_xlsx_fixtures.py); the
files are committed, so the tests need no Python. openpyxl writes no fileSharing element, so that
one is added to workbook.xml afterwards.
"""

import io
import os
import sys
import zipfile

import openpyxl
from openpyxl.workbook.protection import WorkbookProtection

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "xlsx",
                   "generated")


def save(workbook, name):
    path = os.path.join(OUT, name)
    workbook.save(path)
    return path


def cell_kinds():
    """Values of every kind in a used range that starts at B3, beside an empty and a hidden
    sheet."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Kinds"
    rows = [
        ("integer", 42),
        ("negative", -12.0),
        ("fraction", 0.1),
        ("large", 1e20),
        ("exact", 123456789.125),
        ("boolean", True),
        ("error", "#N/A"),
        ("unicode", "Gr\u00fc\u00dfe \u263a \U0001F511"),
        ("byte-order mark", "\ufeffpass\ufeff"),
        ("long", "x" * 10001),
        ("markup", "<b>&amp;</b>"),
        ("escape", "_x0041_"),
    ]
    for i, (label, value) in enumerate(rows):
        ws.cell(row=3 + i, column=2, value=label)
        ws.cell(row=3 + i, column=3, value=value)
    wb.create_sheet("Empty")
    hidden = wb.create_sheet("Hidden \"quoted\"")
    hidden["A1"] = "secret"
    hidden.sheet_state = "hidden"
    save(wb, "cell-kinds.xlsx")


def protected_sheets():
    """Workbook structure locked; two of three sheets protected, one of them with a password."""
    wb = openpyxl.Workbook()
    wb.security = WorkbookProtection(lockStructure=True)
    first = wb.active
    first.title = "Locked"
    first["A1"] = "one"
    first.protection.sheet = True
    second = wb.create_sheet("Locked with password")
    second["A1"] = "two"
    second.protection.sheet = True
    second.protection.password = "pwd"
    third = wb.create_sheet("Open")
    third["A1"] = "three"
    save(wb, "protected-sheets.xlsx")


def file_sharing():
    """A workbook marked read-only recommended (a fileSharing element)."""
    wb = openpyxl.Workbook()
    wb.active["A1"] = "shared"
    buffer = io.BytesIO()
    wb.save(buffer)
    source = zipfile.ZipFile(io.BytesIO(buffer.getvalue()))
    path = os.path.join(OUT, "read-only-recommended.xlsx")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename == "xl/workbook.xml":
                text = data.decode("utf-8")
                at = text.index("<workbookPr")
                text = (text[:at] + '<fileSharing readOnlyRecommended="1" userName="Quill"/>'
                        + text[at:])
                data = text.encode("utf-8")
            target.writestr(item, data)


def main():
    os.makedirs(OUT, exist_ok=True)
    cell_kinds()
    protected_sheets()
    file_sharing()
    return 0


if __name__ == "__main__":
    sys.exit(main())
