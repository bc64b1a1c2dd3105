// Which viewer a file gets from what `fs_sniff` found, how a text view may be edited, and the words for formats
// and sizes. Pure: the views call these with the core's answers.

/// Texts of at most this many bytes (valid UTF-8, read whole) may be edited; the core decides (`editable`).
export const EDITABLE_LIMIT = 1_048_576;
/// The most of a text the editor shows: the first 20 MB of a larger file, read-only.
export const VIEW_LIMIT = 20_971_520;

const FORMATS = {
  pdf: "PDF document", png: "PNG image", jpeg: "JPEG image", gif: "GIF image", webp: "WebP image",
  tiff: "TIFF image", jxl: "JPEG XL image", zip: "ZIP archive", cfb: "Compound file (older Office document)",
  isobmff: "MP4 or QuickTime media", mpegts: "MPEG transport stream", matroska: "Matroska or WebM media",
  mp3: "MP3 audio", wav: "WAV audio", flac: "FLAC audio", ogg: "Ogg media", glb: "glTF 3D model",
  dxf: "Binary DXF drawing", sqlite: "SQLite database", gzip: "gzip archive", font: "Font", exe: "Program",
};
const IMAGE_MAGIC = new Set(["png", "jpeg", "gif", "webp"]);
const AUDIO_MAGIC = new Set(["mp3", "wav", "flac"]);
const SHEET_EXTENSIONS = new Set(["xlsx", "xlsm", "xlsb", "xls", "ods"]);
const AUDIO_EXTENSIONS = new Set(["m4a", "m4b", "aac", "mka", "oga", "opus", "weba"]);
const VIDEO_EXTENSIONS = new Set(["ogv"]);
// Pictures without a signature of their own in the sniffing table.
const IMAGE_EXTENSIONS = new Set(["bmp", "ico", "avif"]);

function extensionOf(path) {
  const name = String(path ?? "").split("/").pop().toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

/// The viewer of a file: "text", "image", "audio", "video", "sheet" or "binary", with the format's words.
export function viewerFor(sniff, path) {
  const kind = sniff?.kind;
  const magic = sniff?.magic ?? null;
  const ext = extensionOf(path);
  const format = formatText(magic);
  if (kind === "text" || kind === "empty") return { viewer: "text", format: kind === "empty" ? "Empty file" : "Text" };
  if (SHEET_EXTENSIONS.has(ext) && (magic === "zip" || magic === "cfb")) return { viewer: "sheet", format: "Spreadsheet" };
  if (IMAGE_MAGIC.has(magic)) return { viewer: "image", format };
  if (AUDIO_MAGIC.has(magic)) return { viewer: "audio", format };
  if (magic === "ogg") return VIDEO_EXTENSIONS.has(ext) ? { viewer: "video", format } : { viewer: "audio", format };
  if (magic === "isobmff") {
    if (AUDIO_EXTENSIONS.has(ext)) return { viewer: "audio", format };
    if (ext === "avif") return { viewer: "image", format: "AVIF image" };
    if (ext === "heic" || ext === "heif") return { viewer: "binary", format: "HEIF image" };
    return { viewer: "video", format };
  }
  if (magic === "matroska") return { viewer: AUDIO_EXTENSIONS.has(ext) ? "audio" : "video", format };
  if (magic === "mpegts") return { viewer: "video", format };
  if (!magic && IMAGE_EXTENSIONS.has(ext)) return { viewer: "image", format: `${ext.toUpperCase()} image` };
  return { viewer: "binary", format };
}

/// The words for a format the sniffing found ("png" -> "PNG image"); "Binary data" for none.
export function formatText(magic) {
  return (magic && Object.hasOwn(FORMATS, magic)) ? FORMATS[magic] : "Binary data";
}

/// "0 bytes", "1 byte", "900 bytes", "1.5 KB", "20 MB" (units of 1024).
export function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n === 1 ? "1 byte" : `${n} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  const shown = value >= 100 || Number.isInteger(value) ? Math.round(value) : Math.round(value * 10) / 10;
  return `${shown} ${units[unit]}`;
}

/// How a text answer of `fs_read_text_view` is shown: editable, or read-only with the reason in words.
export function textMode(view) {
  if (view?.editable) return { readOnly: false, note: null };
  const total = Number(view?.totalBytes ?? 0);
  if (view?.truncated) {
    return { readOnly: true, note: `This file is ${sizeText(total)}: its first ${sizeText(VIEW_LIMIT)} are shown, read-only.` };
  }
  if (total > EDITABLE_LIMIT) {
    return { readOnly: true, note: `This file is ${sizeText(total)}, more than the ${sizeText(EDITABLE_LIMIT)} the editor edits: it is shown read-only.` };
  }
  const encoding = view?.encoding ?? "utf-8";
  if (encoding !== "utf-8" && encoding !== "utf-8-bom") {
    return { readOnly: true, note: `This file is in the ${encoding} encoding: it is shown read-only.` };
  }
  return { readOnly: true, note: "This file is not valid UTF-8 text: it is shown read-only." };
}

/// The line separator a text uses when every line ends the same way with "\r\n"; "\n" otherwise, so that the
/// editor writes back exactly the line ends it read (a lone "\r" stays a character of its line).
export function lineSeparatorOf(text) {
  const crlf = (String(text).match(/\r\n/g) ?? []).length;
  if (crlf === 0) return "\n";
  const lf = (String(text).match(/\n/g) ?? []).length;
  return crlf === lf ? "\r\n" : "\n";
}

/// The text written back for an edited buffer: a file read with a UTF-8 byte-order mark keeps it.
export function textToSave(text, encoding) {
  return encoding === "utf-8-bom" ? "\uFEFF" + text : text;
}
