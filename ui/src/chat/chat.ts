// The chat panel's lists: lines and file rows, each capped so a long session cannot grow the page without
// end, and the key that makes a file's later events replace its row instead of adding one.
import type { FileStatus } from "../bridge";
import { percent } from "../main-view/state";

export const kMaxLines = 200;
export const kMaxFiles = 30;
export const kMaxMessageLength = 4000;

export interface Line {
  from: "them" | "me";
  text: string;
}

export type FileRow = FileStatus & { key: string };

export function addLine(lines: Line[], line: Line): Line[] {
  return [...lines, line].slice(-kMaxLines);
}

/**
 * Outgoing files are told apart by id; incoming ones carry no id, so a saved file is known by name and
 * path (the same name saved twice gets two rows) and a refused one by name and error.
 */
export function fileKey(file: FileStatus): string {
  if (file.dir === "out") return `out-${file.id}`;
  return `in-${file.name}-${file.path ?? file.error ?? ""}`;
}

export function addFile(files: FileRow[], file: FileStatus): FileRow[] {
  const key = fileKey(file);
  return [...files.filter((row) => row.key !== key), { ...file, key }].slice(-kMaxFiles);
}

/** The one status a row shows: a word, the link that shows a received file, or a percentage. */
export function fileState(file: FileStatus): "stopped" | "reveal" | "sent" | number {
  if (file.error) return "stopped";
  if (file.dir === "in") return "reveal";
  if (file.done) return "sent";
  return file.size === 0 ? 100 : percent(file.sent, file.size);
}
