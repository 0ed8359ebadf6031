// The page around a viewer: the connect form, the status line, the video with its input, picture level,
// screen choice, chat, the clipboard both ways and the log of control messages from the computer.
import { Json } from "./envelope";
import { attachInput } from "./input";
import { showFiles } from "./file_list";
import { ConnectOptions, Snapshot, Viewer } from "./viewer";

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

interface DisplayEntry {
  id: number;
  w: number;
  h: number;
}

export class Page {
  viewer = new Viewer();
  private control = false;
  private readonly video = $<HTMLVideoElement>("video");
  private readonly status = $<HTMLParagraphElement>("status");

  constructor() {
    $<HTMLFormElement>("connect-form").addEventListener("submit", (event) => {
      event.preventDefault();
      void this.connect($<HTMLInputElement>("id").value, $<HTMLInputElement>("code").value, $<HTMLInputElement>("name").value);
    });
    $("hang-up").addEventListener("click", () => this.viewer.hangUp());
    $<HTMLSelectElement>("level").addEventListener("change", (event) => {
      this.viewer.sendInput({ t: "picture", level: Number((event.target as HTMLSelectElement).value) });
    });
    $<HTMLSelectElement>("display").addEventListener("change", (event) => {
      this.viewer.sendInput({ t: "display", id: Number((event.target as HTMLSelectElement).value) });
    });
    $<HTMLFormElement>("chat-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const input = $<HTMLInputElement>("chat-text");
      if (input.value && this.viewer.sendInput({ t: "chat", text: input.value })) {
        this.chatLine("You", input.value, true);
        input.value = "";
      }
    });
    $<HTMLInputElement>("file-pick").addEventListener("change", (event) => {
      const input = event.target as HTMLInputElement;
      const picked = [...(input.files ?? [])];
      input.value = "";
      void (async () => {
        for (const file of picked) {
          await this.viewer.files.send(file.name, { bytes: new Uint8Array(await file.arrayBuffer()) });
        }
      })();
    });
    $<HTMLFormElement>("clip-form").addEventListener("submit", (event) => {
      event.preventDefault();
      void this.sendClipboard();
    });
    attachInput(this.video, (message) => this.viewer.sendInput(message),
      () => this.control && this.viewer.current.state === "connected");
  }

  // A new attempt gets a fresh viewer: the old one's connection and identity are done with.
  async connect(id: string, code: string, name: string, options: ConnectOptions = {}): Promise<Snapshot> {
    this.viewer.hangUp();
    this.viewer = new Viewer();
    this.control = false;
    // Attempts started by the test hook show in the form as if typed.
    $<HTMLInputElement>("id").value = id;
    $<HTMLInputElement>("code").value = code;
    $<HTMLInputElement>("name").value = name;
    $("log").replaceChildren();
    $("chat-log").replaceChildren();
    $("file-list").replaceChildren();
    this.viewer.onChange = (s) => this.showState(s);
    this.viewer.onStep = (text) => this.logLine(text, true);
    this.viewer.onMessage = (m) => this.takeMessage(m);
    this.viewer.files.onChange = () => showFiles($("file-list"), this.viewer.files);
    this.viewer.clipboard.onChange = () => this.showClipboard();
    this.viewer.onStream = (stream) => {
      this.video.srcObject = stream;
      $("screen-hint").hidden = true;
    };
    return this.viewer.connect(id, code, name, options);
  }

  private showState(s: Snapshot) {
    const texts: Record<Snapshot["state"], string> = {
      idle: "Enter the ID and session code shown on the other computer.",
      checking: "Checking the ID and session code…",
      waiting: "Waiting for the person at the computer to accept…",
      refused: `Refused: ${s.error}`,
      connecting: "Accepted. Connecting…",
      connected: "Connected.",
      ended: s.byeReason ? `The session ended: ${s.byeReason}` : "The session ended.",
      failed: `Could not connect: ${s.error}`,
    };
    this.status.textContent = texts[s.state];
    this.status.className = s.state === "refused" || s.state === "failed" ? "bad" : s.state === "connected" ? "good" : "";
    const live = s.state === "connected";
    for (const id of ["level", "display", "chat-text", "chat-send", "file-pick"]) $<HTMLInputElement>(id).disabled = !live;
    $<HTMLButtonElement>("hang-up").disabled = !["checking", "waiting", "connecting", "connected"].includes(s.state);
    $<HTMLButtonElement>("connect").disabled = ["checking", "waiting", "connecting", "connected"].includes(s.state);
    if (!live) this.setMode(null);
    if (!live && s.state !== "connecting") {
      this.video.srcObject = null;
      $("screen-hint").hidden = false;
    }
  }

  private setMode(control: boolean | null) {
    this.control = control === true;
    for (const id of ["clip-text", "clip-file", "clip-send"]) $<HTMLInputElement>(id).disabled = !this.control;
    const badge = $("mode");
    badge.textContent = control === null ? "Not connected" : control ? "Control allowed" : "View only";
    badge.className = "badge" + (control === null ? "" : control ? " control" : " view");
  }

  private takeMessage(message: Json) {
    const m = message as Record<string, Json>;
    // A picture's pieces are long: the log shows their size instead of their text.
    const shown = m.t === "clipimage" ? { ...m, data: `${String(m.data ?? "").length} characters` } : message;
    this.logLine(JSON.stringify(shown), false);
    if (m.t === "mode") this.setMode(m.control === true);
    if (m.t === "chat") this.chatLine("Them", String(m.text ?? ""), false);
    if (m.t === "displays" && Array.isArray(m.list)) this.showDisplays(m.list as unknown as DisplayEntry[], Number(m.current));
  }

  // The computer's clipboard as it was last sent: its text, or its picture with the picture's text.
  private showClipboard() {
    const { text, picture } = this.viewer.clipboard;
    const image = $<HTMLImageElement>("clip-picture");
    if (picture && image.dataset.at !== String(picture.at)) {
      if (image.src) URL.revokeObjectURL(image.src);
      image.src = URL.createObjectURL(new Blob([picture.png as BlobPart], { type: "image/png" }));
      image.dataset.at = String(picture.at);
    }
    image.hidden = this.viewer.clipboard.latest !== "picture";
    $("clip-received").textContent = (this.viewer.clipboard.latest === "picture" ? picture?.text : text) ?? "";
  }

  private async sendClipboard() {
    const file = $<HTMLInputElement>("clip-file").files?.[0];
    const text = $<HTMLTextAreaElement>("clip-text").value;
    if (file) {
      const sent = await this.viewer.sendPicture(new Uint8Array(await file.arrayBuffer()), text);
      this.logLine(sent > 0 ? `picture sent in ${sent} pieces` : "the picture could not be sent", true);
    } else if (this.viewer.sendInput({ t: "clipboard", text })) {
      this.logLine("clipboard text sent", true);
    }
  }

  private showDisplays(list: DisplayEntry[], current: number) {
    const select = $<HTMLSelectElement>("display");
    select.replaceChildren(...list.map((d, i) => {
      const option = new Option(`Screen ${i + 1} (${d.w}×${d.h})`, String(d.id));
      option.selected = d.id === current;
      return option;
    }));
  }

  private chatLine(who: string, text: string, mine: boolean) {
    const item = document.createElement("li");
    item.textContent = `${who}: ${text}`;
    item.className = mine ? "me" : "";
    $("chat-log").append(item);
    item.scrollIntoView({ block: "nearest" });
  }

  private logLine(text: string, note: boolean) {
    const item = document.createElement("li");
    item.textContent = text;
    item.className = note ? "note" : "";
    $("log").append(item);
    item.scrollIntoView({ block: "nearest" });
  }
}
