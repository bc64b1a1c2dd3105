#!/usr/bin/env python3
"""Remakes the spreadsheet fixtures of tests/sheet/data.

One workbook, written here by hand as xlsx (ZIP + XML) and as xlsb (ZIP + BIFF12 records), in the 1900 and the
1904 date systems; LibreOffice (`soffice`, package libreoffice-calc-nogui) converts the xlsx into xls, ods and
xlsm. The hostile files (entity bomb, unpacking bombs, damaged compound files) are made here too. CI needs none
of the programs: the outputs are committed.

Usage: make_fixtures.py [output folder]   (default: the folder of this script)
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
LONG_TEXT = ("0123456789" * 4000)  # 40,000 characters

# The golden sheet "Values": its first used row is row 5 (0-based), so a read from row 0 starts with five empty
# rows. (column letter, kind, value, style): style 1 is a date, 2 a date-time, 3 an elapsed duration.
ROW = 5
CELLS = [
    ("A", "s", "alpha", 0),
    ("B", "s", "alpha", 0),
    ("C", "n", "2.0", 0),
    ("D", "n", "2.5", 0),
    ("E", "n", "-0.0", 0),
    ("F", "n", "1e16", 0),
    ("G", "n", "1.5e-7", 0),
    ("H", "b", "1", 0),
    ("I", "b", "0", 0),
    ("J", "e", "#DIV/0!", 0),
    ("K", "n", "45000", 1),
    ("L", "n", "45000.5", 2),
    ("M", "s", LONG_TEXT, 0),
]
# Below it: a text, an integer and an elapsed duration (a number in every form but OpenDocument's).
SECOND_ROW = [("A", "s", "beta", 0), ("C", "n", "-7", 0), ("D", "n", "1.5", 3)]


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def shared_strings():
    strings = []
    for _, kind, value, _ in CELLS + SECOND_ROW:
        if kind == "s" and value not in strings:
            strings.append(value)
    return strings


def sheet_xml(rows):
    out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">']
    if rows:
        last_row = max(r for r, _ in rows)
        out.append(f'<dimension ref="A{ROW + 1}:M{last_row + 1}"/>')
    out.append("<sheetData>")
    strings = shared_strings()
    for r, cells in rows:
        out.append(f'<row r="{r + 1}">')
        for col, kind, value, style in cells:
            ref = f"{col}{r + 1}"
            s = f' s="{style}"' if style else ""
            if kind == "s":
                out.append(f'<c r="{ref}" t="s"{s}><v>{strings.index(value)}</v></c>')
            elif kind == "b":
                out.append(f'<c r="{ref}" t="b"><v>{value}</v></c>')
            elif kind == "e":
                out.append(f'<c r="{ref}" t="e"><f>1/0</f><v>{value}</v></c>')
            else:
                out.append(f'<c r="{ref}"{s}><v>{value}</v></c>')
        out.append("</row>")
    out.append("</sheetData></worksheet>")
    return "".join(out)


def styles_xml():
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
            '<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm:ss"/>'
            '<numFmt numFmtId="165" formatCode="[h]:mm:ss"/></numFmts>'
            '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
            '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
            '<borders count="1"><border/></borders>'
            '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            '<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
            '<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
            '<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>'
            '<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
            '</styleSheet>')


MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"


def write_xlsx(path, date1904, with_chart=True, macro=False):
    strings = shared_strings()
    sst = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           f'<sst xmlns="{MAIN_NS}" count="{len(strings)}" uniqueCount="{len(strings)}">']
    for s in strings:
        sst.append(f"<si><t>{xml_escape(s)}</t></si>")
    sst.append("</sst>")
    workbook_type = ("application/vnd.ms-excel.sheet.macroEnabled.main+xml" if macro else
                     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml")
    chart_type = ('<Override PartName="/xl/chartsheets/sheet1.xml" ContentType="application/'
                  'vnd.openxmlformats-officedocument.spreadsheetml.chartsheet+xml"/>' if with_chart else "")
    content_types = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{workbook_type}"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        + chart_type +
        '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
        '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        '</Types>')
    root_rels = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG_REL_NS}">'
                 f'<Relationship Id="rId1" Type="{REL_NS}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    date_attr = ' date1904="1"' if date1904 else ""
    chart_sheet = '<sheet name="Chart1" sheetId="3" r:id="rId3"/>' if with_chart else ""
    workbook = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="{MAIN_NS}" '
                f'xmlns:r="{REL_NS}"><workbookPr{date_attr}/>'
                '<sheets><sheet name="Values" sheetId="1" r:id="rId1"/>'
                '<sheet name="Hidden" sheetId="2" state="hidden" r:id="rId2"/>' + chart_sheet + '</sheets></workbook>')
    chart_rel = (f'<Relationship Id="rId3" Type="{REL_NS}/chartsheet" Target="chartsheets/sheet1.xml"/>'
                 if with_chart else "")
    workbook_rels = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG_REL_NS}">'
                     f'<Relationship Id="rId1" Type="{REL_NS}/worksheet" Target="worksheets/sheet1.xml"/>'
                     f'<Relationship Id="rId2" Type="{REL_NS}/worksheet" Target="worksheets/sheet2.xml"/>'
                     + chart_rel +
                     f'<Relationship Id="rId4" Type="{REL_NS}/sharedStrings" Target="sharedStrings.xml"/>'
                     f'<Relationship Id="rId5" Type="{REL_NS}/styles" Target="styles.xml"/></Relationships>')
    serials = CELLS
    if date1904:
        # The same dates in the 1904 system: 1,462 days fewer.
        serials = [(c, k, str(float(v) - 1462) if s in (1, 2) else v, s) for c, k, v, s in CELLS]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml([(ROW, serials), (ROW + 2, SECOND_ROW)]))
        z.writestr("xl/worksheets/sheet2.xml", sheet_xml([(ROW, [("A", "s", "beta", 0)])]))
        if with_chart:
            z.writestr("xl/chartsheets/sheet1.xml",
                       f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<chartsheet xmlns="{MAIN_NS}">'
                       '<sheetViews><sheetView workbookViewId="0"/></sheetViews></chartsheet>')
        z.writestr("xl/sharedStrings.xml", "".join(sst))
        z.writestr("xl/styles.xml", styles_xml())


# --- xlsb: the same workbook as BIFF12 records -----------------------------------------------------------------

def record(kind, payload=b""):
    out = bytearray()
    k = kind
    while True:  # record type: 1 or 2 bytes of 7 bits each
        b = k & 0x7F
        k >>= 7
        out.append(b | (0x80 if k else 0))
        if not k:
            break
    n = len(payload)
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            break
    return bytes(out) + payload


def wide(text):
    return struct.pack("<I", len(text)) + text.encode("utf-16-le")


def cell_head(col, style):
    return struct.pack("<II", col, style)


def xlsb_sheet(rows, dimension):
    out = [record(0x81)]  # BrtBeginSheet
    if dimension:
        r0, r1, c0, c1 = dimension
        out.append(record(0x94, struct.pack("<IIII", r0, r1, c0, c1)))  # BrtWsDim
    out.append(record(0x91))  # BrtBeginSheetData
    strings = shared_strings()
    for r, cells in rows:
        out.append(record(0x00, struct.pack("<I", r) + b"\0" * 13))  # BrtRowHdr (row first)
        for col, kind, value, style in cells:
            c = ord(col) - ord("A")
            if kind == "s":
                out.append(record(0x07, cell_head(c, 0) + struct.pack("<I", strings.index(value))))  # BrtCellIsst
            elif kind == "b":
                out.append(record(0x04, cell_head(c, 0) + bytes([int(value)])))  # BrtCellBool
            elif kind == "e":
                out.append(record(0x03, cell_head(c, 0) + bytes([0x07])))  # BrtCellError: #DIV/0!
            else:
                v = float(value)
                if v == int(v) and abs(v) < 2 ** 29 and not (v == 0 and str(value).startswith("-")) and c % 2 == 0:
                    # BrtCellRk, an integer RK
                    out.append(record(0x02, cell_head(c, style) + struct.pack("<I", ((int(v) << 2) | 2) & 0xFFFFFFFF)))
                else:
                    out.append(record(0x05, cell_head(c, style) + struct.pack("<d", v)))  # BrtCellReal
    out.append(record(0x92))  # BrtEndSheetData
    out.append(record(0x82))  # BrtEndSheet
    return b"".join(out)


def write_xlsb(path, date1904):
    strings = shared_strings()
    sst = [record(0x9F, struct.pack("<II", len(strings), len(strings)))]  # BrtBeginSst
    for s in strings:
        sst.append(record(0x13, b"\0" + wide(s)))  # BrtSSTItem: flags, text
    sst.append(record(0xA0))
    # BrtWbProp: flags (bit 0: date1904), theme, code name
    book = [record(0x83), record(0x99, struct.pack("<II", 1 if date1904 else 0, 0) + wide("")), record(0x8F)]
    for i, (name, state, rid) in enumerate([("Values", 0, "rId1"), ("Hidden", 1, "rId2"), ("Chart1", 0, "rId3")]):
        book.append(record(0x9C, struct.pack("<II", state, i + 1) + wide(rid) + wide(name)))  # BrtBundleSh
    book += [record(0x90), record(0x84)]
    # Styles: BrtFmt for the custom codes, BrtXF for the four cell styles
    styles = [record(0x0296), record(0x0267, struct.pack("<I", 2))]  # BrtBeginStyleSheet, BrtBeginFmts
    styles.append(record(0x2C, struct.pack("<H", 164) + wide("yyyy\\-mm\\-dd\\ hh:mm:ss")))
    styles.append(record(0x2C, struct.pack("<H", 165) + wide("[h]:mm:ss")))
    styles.append(record(0x0268))  # BrtEndFmts
    styles.append(record(0x0269, struct.pack("<I", 4)))  # BrtBeginCellXFs
    for fmt in (0, 14, 164, 165):
        styles.append(record(0x2F, struct.pack("<HH", 0, fmt) + b"\0" * 12))  # BrtXF: ixfeParent, iFmt, ...
    styles += [record(0x026A), record(0x0297)]  # BrtEndCellXFs, BrtEndStyleSheet
    serials = CELLS
    if date1904:
        serials = [(c, k, str(float(v) - 1462) if s in (1, 2) else v, s) for c, k, v, s in CELLS]
    bin_ct = "application/vnd.ms-excel.sheet.binary.macroEnabled.main"
    rels = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG_REL_NS}">'
            f'<Relationship Id="rId1" Type="{REL_NS}/worksheet" Target="worksheets/sheet1.bin"/>'
            f'<Relationship Id="rId2" Type="{REL_NS}/worksheet" Target="worksheets/sheet2.bin"/>'
            f'<Relationship Id="rId3" Type="{REL_NS}/chartsheet" Target="chartsheets/sheet1.bin"/>'
            f'<Relationship Id="rId4" Type="{REL_NS}/sharedStrings" Target="sharedStrings.bin"/>'
            f'<Relationship Id="rId5" Type="{REL_NS}/styles" Target="styles.bin"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   f'<Override PartName="/xl/workbook.bin" ContentType="{bin_ct}"/></Types>')
        z.writestr("_rels/.rels",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG_REL_NS}">'
                   f'<Relationship Id="rId1" Type="{REL_NS}/officeDocument" Target="xl/workbook.bin"/></Relationships>')
        z.writestr("xl/workbook.bin", b"".join(book))
        z.writestr("xl/_rels/workbook.bin.rels", rels)
        z.writestr("xl/worksheets/sheet1.bin",
                   xlsb_sheet([(ROW, serials), (ROW + 2, SECOND_ROW)], (ROW, ROW + 2, 0, 12)))
        z.writestr("xl/worksheets/sheet2.bin", xlsb_sheet([(ROW, [("A", "s", "beta", 0)])], (ROW, ROW, 0, 0)))
        z.writestr("xl/chartsheets/sheet1.bin", record(0x81) + record(0x82))
        z.writestr("xl/sharedStrings.bin", b"".join(sst))
        z.writestr("xl/styles.bin", b"".join(styles))


# LibreOffice keeps a boolean as the number 1 or 0 with a formula TRUE() or FALSE() when it reads one from xlsx;
# its own boolean cells are written with the boolean value type, as here.
ODS_BOOLEANS = [
    ('table:formula="of:=TRUE()" office:value-type="float" office:value="1" calcext:value-type="float"',
     'office:value-type="boolean" office:boolean-value="true" calcext:value-type="boolean"'),
    ('table:formula="of:=FALSE()" office:value-type="float" office:value="0" calcext:value-type="float"',
     'office:value-type="boolean" office:boolean-value="false" calcext:value-type="boolean"'),
]


def typed_ods_booleans(path):
    with zipfile.ZipFile(path) as z:
        members = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w") as z:
        for info, data in members:
            if info.filename == "content.xml":
                text = data.decode("utf-8")
                for old, new in ODS_BOOLEANS:
                    text = text.replace(old, new)
                data = text.encode("utf-8")
            z.writestr(info, data, compress_type=info.compress_type)


def add_chart_sheet(path):
    """Adds our chart sheet to a package LibreOffice wrote: a third sheet entry, its relationship and part."""
    with zipfile.ZipFile(path) as z:
        members = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path, "w") as z:
        for info, data in members:
            if info.filename == "xl/workbook.xml":
                data = data.replace(b"</sheets>", b'<sheet name="Chart1" sheetId="99" r:id="rIdChart"/></sheets>')
            elif info.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b"</Relationships>", (
                    f'<Relationship Id="rIdChart" Type="{REL_NS}/chartsheet" Target="chartsheets/sheet1.xml"/>'
                    "</Relationships>").encode())
            z.writestr(info, data, compress_type=info.compress_type)
        z.writestr("xl/chartsheets/sheet1.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<chartsheet xmlns="{MAIN_NS}">'
                   '<sheetViews><sheetView workbookViewId="0"/></sheetViews></chartsheet>', zipfile.ZIP_DEFLATED)


def convert(source, fmt, target):
    """LibreOffice converts `source` into `target` (filter name `fmt`)."""
    with tempfile.TemporaryDirectory() as work:
        profile = os.path.join(work, "profile")
        subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--convert-to", fmt,
                        "--outdir", work, source], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made = [f for f in os.listdir(work) if f != "profile"]
        shutil.move(os.path.join(work, made[0]), target)


def add_member(source, target, name, data):
    """A copy of the ZIP `source` with one more member."""
    shutil.copy(source, target)
    with zipfile.ZipFile(target, "a", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)


def packed_to(size, packed):
    """`size` bytes that deflate to about `packed` bytes: random bytes first, zeros after."""
    import random
    rng = random.Random(7)
    noise = packed - 2640  # two MiB of zeros deflate to about 2 KiB
    return bytes(rng.getrandbits(8) for _ in range(noise)) + bytes(size - noise)


def write_hostile():
    golden = os.path.join(OUT, "golden.xlsx")
    # A member declaring 2 MiB unpacked: from about 5,000 packed bytes the ratio (419) is refused, from about
    # 20,000 (104) it is read.
    add_member(golden, os.path.join(OUT, "ratio5000.xlsx"), "xl/media/blob.bin", packed_to(2 * 1048576, 5000))
    add_member(golden, os.path.join(OUT, "ratio20000.xlsx"), "xl/media/blob.bin", packed_to(2 * 1048576, 20000))
    # An entity bomb in the shared strings.
    bomb = ['<?xml version="1.0"?>\n<!DOCTYPE sst [<!ENTITY a0 "lollollollol">']
    for i in range(1, 10):
        bomb.append(f'<!ENTITY a{i} "' + f"&a{i - 1};" * 10 + '">')
    bomb.append(f']>\n<sst xmlns="{MAIN_NS}"><si><t>&a9;</t></si></sst>')
    with zipfile.ZipFile(golden) as z:
        members = [(info.filename, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(os.path.join(OUT, "entity_bomb.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, "".join(bomb) if name == "xl/sharedStrings.xml" else data)


def write_wide(path):
    """10,001 rows of one number; the first row also fills columns up to 600."""
    def col_name(c):
        name = ""
        c += 1
        while c:
            c, rest = divmod(c - 1, 26)
            name = chr(65 + rest) + name
        return name
    rows = ['<row r="1">' + "".join(f'<c r="{col_name(c)}1"><v>{c}</v></c>' for c in range(601)) + "</row>"]
    rows += [f'<row r="{r + 1}"><c r="A{r + 1}"><v>{r}</v></c></row>' for r in range(1, 10001)]
    sheet = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{MAIN_NS}">'
             '<dimension ref="A1:WC10001"/><sheetData>' + "".join(rows) + "</sheetData></worksheet>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{MAIN_NS}" xmlns:r="{REL_NS}"><sheets>'
                   '<sheet name="Wide" sheetId="1" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG_REL_NS}"><Relationship Id="rId1" '
                   f'Type="{REL_NS}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", sheet)


def main():
    os.makedirs(OUT, exist_ok=True)
    for suffix, date1904 in (("", False), ("1904", True)):
        write_xlsx(os.path.join(OUT, f"golden{suffix}.xlsx"), date1904)
        write_xlsb(os.path.join(OUT, f"golden{suffix}.xlsb"), date1904)
        if not shutil.which("soffice"):
            continue
        # LibreOffice has no chart sheets: it would turn ours into an empty worksheet, so its source has none.
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, f"golden{suffix}.xlsx")
            write_xlsx(source, date1904, with_chart=False)
            convert(source, "xls:MS Excel 97", os.path.join(OUT, f"golden{suffix}.xls"))
            ods = os.path.join(OUT, f"golden{suffix}.ods")
            convert(source, "ods", ods)
            typed_ods_booleans(ods)
            xlsm = os.path.join(OUT, f"golden{suffix}.xlsm")
            convert(source, 'xlsm:Calc MS Excel 2007 VBA XML', xlsm)
            add_chart_sheet(xlsm)
    write_hostile()
    write_wide(os.path.join(OUT, "wide.xlsx"))


if __name__ == "__main__":
    main()
