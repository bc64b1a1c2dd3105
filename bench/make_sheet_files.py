#!/usr/bin/env python3
"""Workbooks for bench/sheet_bench: rows of numbers, texts and dates, as xlsx of about 5 MB and 50 MB, written
here by hand; LibreOffice (`soffice`) converts the 5 MB one into xls and ods, and the 50 MB one into ods (xls
holds at most 65,536 rows; its 50 MB file has 60 columns of 65,536 rows instead).

Usage: make_sheet_files.py <output folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_NS = "http://schemas.openxmlformats.org/package/2006/relationships"


def col_name(c):
    name = ""
    c += 1
    while c:
        c, rest = divmod(c - 1, 26)
        name = chr(65 + rest) + name
    return name


def write_package(z):
    """Everything but the shared strings and the sheet."""
    z.writestr("[Content_Types].xml",
               '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
               '<Default Extension="xml" ContentType="application/xml"/>'
               '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
               '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
               '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
               '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
               '</Types>')
    z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG_NS}"><Relationship Id="rId1" '
               f'Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>'
               '<sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG_NS}">'
               f'<Relationship Id="rId1" Type="{REL_NS}/worksheet" Target="worksheets/sheet1.xml"/>'
               f'<Relationship Id="rId2" Type="{REL_NS}/sharedStrings" Target="sharedStrings.xml"/>'
               f'<Relationship Id="rId3" Type="{REL_NS}/styles" Target="styles.xml"/></Relationships>')
    z.writestr("xl/styles.xml", f'<styleSheet xmlns="{MAIN_NS}"><cellXfs count="2"><xf numFmtId="0"/>'
               '<xf numFmtId="14" applyNumberFormat="1"/></cellXfs></styleSheet>')


def write_xlsx(path, rows, cols):
    strings = [f"text {i}" for i in range(1000)]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        write_package(z)
        z.writestr("xl/sharedStrings.xml", f'<sst xmlns="{MAIN_NS}">' +
                   "".join(f"<si><t>{s}</t></si>" for s in strings) + "</sst>")
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as out:
            out.write(f'<worksheet xmlns="{MAIN_NS}"><dimension ref="A1:{col_name(cols - 1)}{rows}"/>'
                      '<sheetData>'.encode())
            for r in range(rows):
                cells = []
                for c in range(cols):
                    ref = f"{col_name(c)}{r + 1}"
                    kind = c % 4
                    if kind == 0:
                        cells.append(f'<c r="{ref}"><v>{r * cols + c}</v></c>')
                    elif kind == 1:
                        cells.append(f'<c r="{ref}"><v>{(r * 7919 + c) % 100003 / 7.0}</v></c>')
                    elif kind == 2:
                        cells.append(f'<c r="{ref}" t="s"><v>{(r + c) % 1000}</v></c>')
                    else:
                        cells.append(f'<c r="{ref}" s="1"><v>{40000 + r % 5000}</v></c>')
                out.write((f'<row r="{r + 1}">' + "".join(cells) + "</row>").encode())
            out.write(b"</sheetData></worksheet>")


def write_unique_xlsx(path, rows, text_chars):
    """Rows of a number, a date and a text of random characters, each text its own shared string: a file that
    packs little, so that 50 MB of it stays within the unpacking limits."""
    import random
    rng = random.Random(1)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        write_package(z)
        with z.open("xl/sharedStrings.xml", "w", force_zip64=True) as out:
            out.write(f'<sst xmlns="{MAIN_NS}">'.encode())
            for _ in range(rows):
                text = "".join(rng.choice(alphabet) for _ in range(text_chars))
                out.write(f"<si><t>{text}</t></si>".encode())
            out.write(b"</sst>")
        with z.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as out:
            out.write(f'<worksheet xmlns="{MAIN_NS}"><dimension ref="A1:C{rows}"/><sheetData>'.encode())
            for r in range(rows):
                out.write((f'<row r="{r + 1}"><c r="A{r + 1}"><v>{r}</v></c><c r="B{r + 1}" s="1"><v>{40000 + r % 5000}'
                           f'</v></c><c r="C{r + 1}" t="s"><v>{r}</v></c></row>').encode())
            out.write(b"</sheetData></worksheet>")


def convert(source, fmt, target):
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["soffice", f"-env:UserInstallation=file://{work}/profile", "--headless", "--convert-to",
                        fmt, "--outdir", work, source], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        made = [f for f in os.listdir(work) if f != "profile"]
        shutil.move(os.path.join(work, made[0]), target)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Row counts chosen so that each converted file lands near its size, and under the 50 MiB limit.
    # The spreadsheets that pack well unpack past the 64 MiB member limit from a few MB on: 50mb.xlsx, 5mb.ods
    # and 50mb.ods measure the refusal; 50mb-unique.xlsx and 2mb.ods are the largest that are read.
    sources = {"5mb.xlsx": (60000, 20), "50mb.xlsx": (370000, 30), "5mb-xls.xlsx": (18000, 20),
               "50mb-xls.xlsx": (65536, 56), "5mb-ods.xlsx": (45000, 20), "50mb-ods.xlsx": (290000, 30),
               "2mb-ods.xlsx": (20000, 20)}
    for name, (rows, cols) in sources.items():
        write_xlsx(os.path.join(out, name), rows, cols)
    for size in ("5mb", "50mb"):
        convert(os.path.join(out, f"{size}-xls.xlsx"), "xls:MS Excel 97", os.path.join(out, f"{size}.xls"))
        convert(os.path.join(out, f"{size}-ods.xlsx"), "ods", os.path.join(out, f"{size}.ods"))
        os.remove(os.path.join(out, f"{size}-xls.xlsx"))
        os.remove(os.path.join(out, f"{size}-ods.xlsx"))
    convert(os.path.join(out, "2mb-ods.xlsx"), "ods", os.path.join(out, "2mb.ods"))
    os.remove(os.path.join(out, "2mb-ods.xlsx"))
    write_unique_xlsx(os.path.join(out, "50mb-unique.xlsx"), 440000, 120)
    for name in sorted(os.listdir(out)):
        print(name, os.path.getsize(os.path.join(out, name)))


if __name__ == "__main__":
    main()
