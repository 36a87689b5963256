#!/usr/bin/python3
"""Writes tests/data/wizard/, the spreadsheets the page's window tests feed the spreadsheet wizard.

Run once with Debian's python3-openpyxl and python3-xlwt, naming the test encryptor built with
the tests (build/release/tests/encrypt_workbook):

    /usr/bin/python3 tools/make_wizard_fixtures.py build/release/tests/encrypt_workbook

The files are committed, so the tests need neither Python packages nor the encryptor.

- logins.xls, logins.csv, logins-encrypted.xlsx (password in logins-encrypted.password): the same
  three logins under the headings Name, Website, Username, Password, Notes.
- import.csv: logins for an import into the golden vault (tests/data/vault): one like a login the
  vault has, one repeated, one with neither a password nor a web address, two plain ones.
- hostile.xlsx: sheet names, headings and cells that try to become markup, script or a
  placeholder expansion (the window tests' HOSTILE_TEXTS, as far as sheet names allow them).
"""

import csv
import os
import subprocess
import sys
import tempfile

import openpyxl
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', 'tests', 'data', 'wizard')
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'window'))
from quillnest_window import HOSTILE_TEXTS  # noqa: E402

HEADINGS = ['Name', 'Website', 'Username', 'Password', 'Notes']
LOGINS = [
    ['GitHub', 'github.com', 'ann', 'gh-pass-1', 'work account'],
    ['Mail', 'mail.example', 'ann@mail.example', 'mail pass 2', ''],
    ['Forum', 'https://forum.example/login', 'annie', 'f0rum!', ''],
]
IMPORT = [
    ['Bank', 'bank.example', 'ann@example.com', 'new-bank-pw', ''],
    ['Library', 'library.example', 'ann', 'lib-pass-1', 'card 42'],
    ['Library', 'library.example', 'ann', 'lib-pass-1', ''],
    ['Router', 'not a site', 'admin', '', ''],
    ['Cinema', 'cinema.example', 'ann', 'popcorn-9', ''],
]
PASSWORD = 'Wizard-pässword 1'
# openpyxl refuses \ / ? * [ ] : in a sheet name, as Excel does.
SHEET_NAMES = [t for t in HOSTILE_TEXTS if not any(c in t for c in '\\/?*[]:') and len(t) < 100]


def write_csv(name, rows):
    with open(os.path.join(OUT, name), 'w', encoding='utf-8', newline='') as f:
        csv.writer(f, lineterminator='\r\n').writerows([HEADINGS] + rows)


def write_xlsx(path, rows, title='Logins'):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = title
    for row in [HEADINGS] + rows:
        ws.append(row)
    wb.save(path)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_csv('logins.csv', LOGINS)
    write_csv('import.csv', IMPORT)

    book = xlwt.Workbook(encoding='utf-8')
    sheet = book.add_sheet('Logins')
    for r, row in enumerate([HEADINGS] + LOGINS):
        for c, value in enumerate(row):
            sheet.write(r, c, value)
    book.save(os.path.join(OUT, 'logins.xls'))

    with tempfile.TemporaryDirectory() as folder:
        plain = os.path.join(folder, 'plain.xlsx')
        write_xlsx(plain, LOGINS)
        subprocess.run([sys.argv[1], plain, os.path.join(OUT, 'logins-encrypted.xlsx'), PASSWORD],
                       check=True)
    with open(os.path.join(OUT, 'logins-encrypted.password'), 'w', encoding='utf-8') as f:
        f.write(PASSWORD)

    # The first sheet holds logins whose cells are the hostile texts, with a hostile heading as an
    # extra column; the other sheets are named after the rest.
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = SHEET_NAMES[0]
    ws.append(HEADINGS + HOSTILE_TEXTS)
    for text in HOSTILE_TEXTS:
        ws.append([text, 'site.example', text, 'pw', text] + [''] * len(HOSTILE_TEXTS))
    for name in SHEET_NAMES[1:]:
        wb.create_sheet(name)['A1'] = name
    wb.save(os.path.join(OUT, 'hostile.xlsx'))


if __name__ == '__main__':
    main()
