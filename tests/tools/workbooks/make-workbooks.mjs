// Writes the test workbooks of the attachment readers, one workbook saved
// in every format the readers take: `node make-workbooks.mjs OUTDIR`.
// book.{xlsx,xlsb,xls,ods}: the sheets 汇总 (used area B2:C3: numbers, a
// boolean, a division by zero), 杂项 (a row with its first and third cells,
// a text with a line feed), 日期 (midnight, 14:30, the CJK format 58) and
// the hidden sheet 隐藏. book1904.{xlsx,xlsb,xls}: one date on the 1904 base.
import { createRequire } from "node:module";
import path from "node:path";

const XLSX = createRequire(import.meta.url)("xlsx");

const out = process.argv[2];
const serial = 45000; // 2023-03-15 on the 1900 base

function book(base1904) {
  const wb = XLSX.utils.book_new();
  const summary = { "!ref": "B2:C3" };
  summary.B2 = { t: "n", v: 2 };
  summary.C2 = { t: "n", v: 2.5 };
  summary.B3 = { t: "b", v: true };
  summary.C3 = { t: "e", v: 0x07 };
  XLSX.utils.book_append_sheet(wb, summary, "汇总");
  const misc = { "!ref": "A1:C2" };
  misc.A1 = { t: "s", v: "x" };
  misc.C1 = { t: "s", v: "z" };
  misc.A2 = { t: "s", v: "line1\nline2" };
  XLSX.utils.book_append_sheet(wb, misc, "杂项");
  XLSX.SSF.load('m"月"d"日"', 58);
  const dates = { "!ref": "A1:C1" };
  dates.A1 = { t: "n", v: serial, z: XLSX.SSF.get_table()[14] };
  dates.B1 = { t: "n", v: serial + 14.5 / 24, z: "yyyy-mm-dd hh:mm" };
  dates.C1 = { t: "n", v: serial, z: 'm"月"d"日"' };
  XLSX.utils.book_append_sheet(wb, dates, "日期");
  const hidden = { "!ref": "A1", A1: { t: "s", v: "secret" } };
  XLSX.utils.book_append_sheet(wb, hidden, "隐藏");
  wb.Workbook = wb.Workbook || {};
  wb.Workbook.Sheets = [{}, {}, {}, { Hidden: 1 }];
  if (base1904) wb.Workbook.WBProps = { date1904: true };
  return wb;
}

function only_date(base1904) {
  const wb = XLSX.utils.book_new();
  const s = { "!ref": "A1", A1: { t: "n", v: serial, z: XLSX.SSF.get_table()[14] } };
  XLSX.utils.book_append_sheet(wb, s, "D");
  wb.Workbook = wb.Workbook || {};
  wb.Workbook.WBProps = { date1904: base1904 };
  return wb;
}

for (const [ext, type] of [["xlsx", "xlsx"], ["xlsb", "xlsb"], ["xls", "biff8"], ["ods", "ods"]])
  XLSX.writeFile(book(false), path.join(out, `book.${ext}`), { bookType: type, cellDates: false });
for (const [ext, type] of [["xlsx", "xlsx"], ["xlsb", "xlsb"], ["xls", "biff8"]])
  XLSX.writeFile(only_date(true), path.join(out, `book1904.${ext}`), { bookType: type });
