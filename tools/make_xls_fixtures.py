#!/usr/bin/python3
"""Writes the generated .xls fixtures in tests/data/xls/generated/.

Run once with Debian's Python (/usr/bin/python3 tools/make_xls_fixtures.py), which has
python3-xlwt; the formulas file also needs LibreOffice (libreoffice-calc-nogui). The files are
committed, so the tests need neither.

- xlwt-protected.xls: workbook structure and windows locked, two protected worksheets (one of them
  hidden, one with a password), numbers that xlwt stores as RK and MULRK records, text outside
  Latin-1, and enough distinct strings that the shared string table goes on in CONTINUE records.
- libreoffice-formulas.xls: formulas whose results are text (kept in STRING records), an empty
  text, a boolean, an error and a number, saved by LibreOffice Calc as "MS Excel 97".

(LibreOffice 7.4 no longer writes Excel 95 files, so the 8-bit texts of that format are tested on
streams the tests build themselves.)
"""
import os
import shutil
import subprocess
import tempfile

import xlwt

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "xls",
                   "generated")


def protected_workbook(path):
    book = xlwt.Workbook(encoding="utf-8")
    book.protect = True
    book.wnd_protect = True

    logins = book.add_sheet("Logins")
    logins.protect = True
    logins.password = "sheet password"
    rows = [
        ["Site", "User", "Password", "PIN", "Score", "Active"],
        ["example.com", "alice", "p\u00e4ssw\u00f6rd \u20ac", 1234, 0.5, True],
        ["\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "\u0431\u043e\u0440\u0438\u0441",
         "\u5bc6\u7801", 42, -7.25, False],
    ]
    for r, row in enumerate(rows):
        for c, value in enumerate(row):
            logins.write(r, c, value)
    # Consecutive numbers in one row: xlwt gathers them into one MULRK record.
    for c, value in enumerate([1, 2, 3.5, -4, 100000, 0.01]):
        logins.write(4, c, value)
    # Enough distinct strings to carry the shared string table over several CONTINUE records.
    for r in range(400):
        logins.write(10 + r, 0, "entry %04d with a long enough text to fill the table" % r)

    hidden = book.add_sheet("Hidden")
    hidden.visibility = 1
    hidden.protect = True
    hidden.write(0, 0, "hidden text")

    plain = book.add_sheet("Plain")
    plain.write(2, 1, "B3")
    book.save(path)


# A flat OpenDocument spreadsheet with formulas and their results, for LibreOffice to convert.
FORMULAS_FODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet><table:table table:name="Formulas">
  <table:table-row>
   <table:table-cell office:value-type="string"><text:p>user</text:p></table:table-cell>
   <table:table-cell office:value-type="string"><text:p>example.org</text:p></table:table-cell>
   <table:table-cell table:formula="of:=[.A1]&amp;&quot;@&quot;&amp;[.B1]"
    office:value-type="string"><text:p>user@example.org</text:p></table:table-cell>
   <table:table-cell table:formula="of:=&quot;&quot;" office:value-type="string"><text:p/></table:table-cell>
   <table:table-cell table:formula="of:=1=1" office:value-type="boolean"
    office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
   <table:table-cell table:formula="of:=1/0" office:value-type="float"
    office:value="0"><text:p>#DIV/0!</text:p></table:table-cell>
   <table:table-cell table:formula="of:=2*3.5" office:value-type="float"
    office:value="7"><text:p>7</text:p></table:table-cell>
   <table:table-cell table:formula="of:=REPT(&quot;ab&quot;;3)"
    office:value-type="string"><text:p>ababab</text:p></table:table-cell>
  </table:table-row>
 </table:table></office:spreadsheet></office:body>
</office:document>
"""


def libreoffice_formulas(work):
    source = os.path.join(work, "libreoffice-formulas.fods")
    with open(source, "w", encoding="utf-8") as f:
        f.write(FORMULAS_FODS)
    converted = os.path.join(work, "out")
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + work + "/profile",
                    "--convert-to", "xls:MS Excel 97", "--outdir", converted, source], check=True)
    shutil.copy(os.path.join(converted, "libreoffice-formulas.xls"), OUT)


def main():
    protected_workbook(os.path.join(OUT, "xlwt-protected.xls"))
    with tempfile.TemporaryDirectory() as work:
        libreoffice_formulas(work)


if __name__ == "__main__":
    main()
