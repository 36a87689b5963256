#!/usr/bin/python3
"""Writes tests/data/logins/accounts.xlsx, a small workbook of logins as people keep them.

Run once with Debian's python3-openpyxl (/usr/bin/python3 tools/make_logins_fixture.py); the file
is committed, so the tests need no Python.

The "Accounts" sheet has a title line and a date above its header row (row 3), a "Password hint"
column before the real "Password" column, two notes columns, an extra column with numbers, a cell
listing three websites, a password with spaces around it, a website that is not a web address, a
row with nothing but an empty-looking password and an empty row. A first sheet of instructions
comes before it, as in many such workbooks.
"""

import datetime
import os

import openpyxl

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "logins",
                   "accounts.xlsx")


def main():
    wb = openpyxl.Workbook()
    readme = wb.active
    readme.title = "Read me"
    readme["A1"] = "Keep this file somewhere safe."

    ws = wb.create_sheet("Accounts")
    ws["A1"] = "My accounts"
    ws["B2"] = datetime.date(2024, 1, 5)
    headers = ["Service", "Login URL", "User name", "E-mail", "Password hint", "Password",
               "Notes", "Comments", "PIN"]
    rows = [
        ["Bank", "https://www.bank.example/login", "ann", "ann@mail.example", "pet", "s3cret!",
         "joint account", None, 1234],
        ["Shop", "shop.example, www.shop.example;shop.example/de", "", "ann@mail.example", None,
         " two spaces ", None, "loyalty card", None],
        [None, "www.B\u00fccher.example/konto", "Ann", None, None, "b\u00fccher", None, None, None],
        ["Printer", "not a site", "admin", None, None, "   ", None, None, None],
        [None, None, None, None, None, None, None, None, None],
        ["Bank", "bank.example", "ANN", None, None, "other", None, None, None],
    ]
    for col, header in enumerate(headers, start=1):
        ws.cell(row=3, column=col, value=header)
    for r, values in enumerate(rows, start=4):
        for col, value in enumerate(values, start=1):
            if value is not None:
                ws.cell(row=r, column=col, value=value)
    wb.save(OUT)


if __name__ == "__main__":
    main()
