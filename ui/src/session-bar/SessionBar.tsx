// The small always-on-top bar of a running session: who is connected, and the way to end it from any
// application. It fills its window and never scrolls.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

import { invoke, listen } from "../bridge";
import { Isolated, isolate } from "../i18n/bidi";
import { useTranslate } from "../i18n/context";
import { translatePieces } from "../i18n/translate";
import type { Platform } from "../platform";

export function SessionBar({ platform }: { platform: Platform }) {
  const { t, language } = useTranslate();
  const [name, setName] = useState("");
  const [control, setControl] = useState(true);

  useEffect(() => {
    let open = true;
    // The window closes when the session ends, so only a start (or a repeat of it) has anything to say.
    const unlisten = listen("remote-session", (status) => {
      if (!status.active) return;
      setName(status.name);
      setControl(status.control);
    });
    // The bar usually opens after the session's start event went out: ask for what it missed.
    invoke("session_info").then(
      (info) => {
        if (!open || !info) return;
        setName(info.name);
        setControl(info.control);
      },
      () => {},
    );
    return () => {
      open = false;
      unlisten();
    };
  }, []);

  if (!name) {
    return (
      <Bar>
        <span class="bar-text" title={t("Remote session")}>
          {t("Remote session")}
        </span>
      </Bar>
    );
  }
  // The status is what the bar is for: a long name, or a longer wording, gives way before it does. The
  // sentence is cut at the name in the current language, so the name may stand anywhere in it. The tooltip
  // is plain text, where only the isolate controls around the name keep it from turning the words round.
  const pieces = translatePieces(language, control ? platform.words.controlling : platform.words.viewing, { name });
  const named = (at: number) => at % 2 === 1;
  return (
    <Bar>
      <span class="bar-text split" title={pieces.map((piece, at) => (named(at) ? isolate(piece) : piece)).join("")}>
        {pieces.map((piece, at) =>
          named(at) ? (
            <Isolated key={at} class="bar-name" text={piece} />
          ) : (
            piece && (
              <span key={at} class="bar-words">
                {piece}
              </span>
            )
          ),
        )}
      </span>
    </Bar>
  );
}

function Bar({ children }: { children: ComponentChildren }) {
  const { t } = useTranslate();
  return (
    <div class="session-bar" role="status">
      <span class="dot pulse" aria-hidden="true" />
      {children}
      <button type="button" onClick={() => void invoke("session_end").catch(() => {})}>
        {t("End session")}
      </button>
    </div>
  );
}
