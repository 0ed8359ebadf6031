// The small always-on-top bar of a running session: who is connected, and the way to end it from any
// application. It fills its window and never scrolls.
import { useEffect, useState } from "preact/hooks";

import { invoke, listen } from "../bridge";
import { useTranslate } from "../i18n/context";
import type { Platform } from "../platform";

export function SessionBar({ platform }: { platform: Platform }) {
  const { t } = useTranslate();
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

  const text = name ? t(control ? platform.words.controlling : platform.words.viewing, { name }) : t("Remote session");
  return (
    <div class="session-bar" role="status">
      <span class="dot pulse" aria-hidden="true" />
      <span class="bar-text" title={text}>
        {text}
      </span>
      <button type="button" onClick={() => void invoke("session_end").catch(() => {})}>
        {t("End session")}
      </button>
    </div>
  );
}
