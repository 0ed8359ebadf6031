// The chat of a running session: the log of lines, the files moving either way, the message field and
// "Send files…". It lives only while the session card shows, and its lists go with it.
import { useLayoutEffect, useRef, useState, type MutableRef } from "preact/hooks";

import { errorText, invoke, listen, type FileStatus } from "../bridge";
import { useTranslate } from "../i18n/context";
import type { Platform } from "../platform";
import { addFile, addLine, fileState, kMaxMessageLength, type FileRow, type Line } from "./chat";

export function ChatPanel({ platform }: { platform: Platform }) {
  const { t } = useTranslate();
  const [lines, setLines] = useState<Line[]>([]);
  const [files, setFiles] = useState<FileRow[]>([]);
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const log = useRef<HTMLDivElement>(null);
  // Where the log's end was when last seen there; null while the person has scrolled back from it.
  const pinned = useRef<number | null>(null);

  // Subscribed in the same step as the panel enters the page: a plain effect waits for the next frame, and
  // a line or file the other computer sends right behind the session's start would be lost before it.
  useLayoutEffect(() => {
    const unlisten = [
      listen("remote-chat", ({ text }) => setLines((all) => addLine(all, { from: "them", text }))),
      listen("remote-file", (file) => setFiles((all) => addFile(all, file))),
    ];
    return () => unlisten.forEach((stop) => stop());
  }, []);

  // The log shows its end in the same step as a line enters it: scrolled after the next frame instead, a
  // new line first stands below the fold, where whoever looks at once does not find it.
  useLayoutEffect(() => toEnd(log.current!, pinned), [lines]);

  // A log that shows its end keeps it in view when its own size changes: a narrower window wraps the lines
  // anew and they grow under it, and not every engine moves the scroll position with them. One the person
  // scrolled back in stays where they put it.
  useLayoutEffect(() => {
    const element = log.current!;
    const keepEnd = new ResizeObserver(() => pinned.current !== null && toEnd(element, pinned));
    keepEnd.observe(element);
    return () => keepEnd.disconnect();
  }, []);
  // A scroll event comes a frame after the position changed, and the lines may have grown meanwhile: one that
  // finds the log where the page put it is the page's own scroll, not the person's.
  const scrolled = (event: Event) => {
    const element = event.currentTarget as HTMLElement;
    if (element.scrollTop !== pinned.current) pinned.current = atEnd(element) ? element.scrollTop : null;
  };

  const send = async (event: Event) => {
    event.preventDefault();
    const text = message.trim();
    if (!text) return;
    try {
      await invoke("session_chat", { text });
      setLines((all) => addLine(all, { from: "me", text }));
      setMessage("");
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const reveal = async (path: string) => {
    try {
      await invoke("reveal", { path });
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const sendFiles = async () => {
    try {
      await invoke("session_send_files");
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <section class="chat">
      <div class="chat-log" ref={log} role="log" onScroll={scrolled}>
        {lines.length === 0 ? (
          <p class="chat-empty">{t("Messages with the person helping you appear here.")}</p>
        ) : (
          lines.map((line, index) => (
            // Each line in its own direction: a block of its own, so nothing in it reaches the others.
            <p key={index} class={`bubble ${line.from}`} dir="auto">
              {line.text}
            </p>
          ))
        )}
      </div>
      {files.length > 0 && (
        <ul class="files">
          {files.map((file) => (
            <FileItem key={file.key} file={file} revealKey={platform.words.reveal} onReveal={reveal} />
          ))}
        </ul>
      )}
      <form class="chat-form" onSubmit={send}>
        <input
          class="field"
          value={message}
          maxLength={kMaxMessageLength}
          placeholder={t("Write a message…")}
          aria-label={t("Message")}
          onInput={(event) => setMessage(event.currentTarget.value)}
        />
        <button type="submit" disabled={message.trim() === ""}>
          {t("Send")}
        </button>
      </form>
      <div class="chat-actions">
        <button type="button" onClick={sendFiles}>
          {t("Send files…")}
        </button>
        {error && (
          <p class="error" role="alert">
            {t(error)}
          </p>
        )}
      </div>
    </section>
  );
}

function toEnd(log: HTMLElement, pinned: MutableRef<number | null>) {
  log.scrollTop = log.scrollHeight;
  pinned.current = log.scrollTop;
}

/** Within a pixel of the end: positions and sizes are fractions of pixels, rounded differently. */
function atEnd(log: HTMLElement): boolean {
  return log.scrollHeight - log.scrollTop - log.clientHeight <= 1;
}

function FileItem({ file, revealKey, onReveal }: { file: FileStatus; revealKey: string; onReveal: (path: string) => void }) {
  const { t } = useTranslate();
  const state = fileState(file);
  return (
    <li class="file">
      <span class="file-dir" aria-hidden="true">
        {file.dir === "in" ? "↓" : "↑"}
      </span>
      <span class="file-name" dir="auto" title={file.name}>
        {file.name}
      </span>
      <span class="file-state">
        {state === "reveal" && file.dir === "in" ? (
          <button type="button" class="link" onClick={() => onReveal(file.path ?? "")}>
            {t(revealKey)}
          </button>
        ) : typeof state === "number" ? (
          `${state}%`
        ) : (
          t(state)
        )}
      </span>
    </li>
  );
}
