// The side panel's list of files both ways: each with its direction, progress or outcome, and a link to
// save a received file.
import { FileTransfers, IncomingFile, OutgoingFile } from "./files";

const links = new Map<number, string>();

function outgoingLine(file: OutgoingFile): string {
  const outcome = file.state === "saved" ? `saved as ${file.savedName}`
    : file.state === "cancelled" ? `stopped: ${file.reason}`
    : `${file.sent} of ${file.size} bytes`;
  return `↑ ${file.name}: ${outcome}`;
}

function incomingLine(file: IncomingFile): string {
  const outcome = file.state === "cancelled" ? `stopped: ${file.reason}` : `${file.received} of ${file.size} bytes`;
  return `↓ ${file.name}: ${outcome}`;
}

function savedLink(transfers: FileTransfers, file: IncomingFile): HTMLAnchorElement | null {
  const parts = transfers.contents(file.id);
  if (file.state !== "done" || !parts) return null;
  let url = links.get(file.id);
  if (!url) {
    url = URL.createObjectURL(new Blob(parts as BlobPart[]));
    links.set(file.id, url);
  }
  const link = document.createElement("a");
  link.href = url;
  link.download = file.name;
  link.textContent = " save";
  return link;
}

export function showFiles(list: HTMLElement, transfers: FileTransfers) {
  const items: HTMLLIElement[] = [];
  for (const file of transfers.outgoing.values()) {
    const item = document.createElement("li");
    item.textContent = outgoingLine(file);
    items.push(item);
  }
  for (const file of transfers.incoming.values()) {
    const item = document.createElement("li");
    item.textContent = incomingLine(file);
    const link = savedLink(transfers, file);
    if (link) item.append(link);
    items.push(item);
  }
  list.replaceChildren(...items);
}
