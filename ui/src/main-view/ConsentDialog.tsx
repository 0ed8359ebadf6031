// The question that matters most: someone wants in. The dialog covers the view, takes the focus and keeps
// Tab among its own buttons; it answers only through a button, never through Escape or a click outside.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import type { Decision, HostInfo } from "../bridge";
import { useTranslate } from "../i18n/context";
import { Logo } from "../Logo";
import { kWindowsPrompts, type Platform } from "../platform";
import type { ShownRequest } from "./state";

/**
 * How long the buttons of a request that has just come on screen take no answer, as on a browser's own
 * permission and install prompts: a click meant for what stood there a moment before (the last request, the
 * view, another program's window that this one came in front of) lands on them harmlessly, and the person
 * sees whose request it is before any answer counts.
 */
export const kArmingMs = 1000;

interface Props {
  request: ShownRequest;
  host: HostInfo | null;
  busy: boolean;
  platform: Platform;
  onAnswer: (request: ShownRequest, decision: Decision) => void;
}

export function ConsentDialog({ request, host, busy, platform, onAnswer }: Props) {
  const { t, tNodes } = useTranslate();
  const dialog = useRef<HTMLDivElement>(null);

  // The back end's turn: each request that comes on screen gets a number no earlier one had, so an answer
  // armed for one can never count for another, not even for an earlier one back on screen; a newer offer of
  // the request on screen keeps it.
  const { turn } = request;

  // A request that comes on screen is a new question: focus goes back to the dialog itself, so the next key
  // press cannot answer it by accident. It moves in the same step as the dialog appears: a key pressed before
  // the next frame would otherwise still reach the button focused before, even the last request's. A newer
  // offer of the same request is the same question and leaves the focus where the person put it.
  useLayoutEffect(() => dialog.current?.focus(), [turn]);

  // Which turn the buttons answer: until the wait for the one on screen is over, none. A request that comes
  // on screen is unarmed in the very render that shows it, with no frame in which the last one's live
  // buttons answer it. Its sender offering again starts no new wait, or a stranger repeating an offer faster
  // than the wait would keep Decline from ever answering.
  const [armedTurn, setArmedTurn] = useState(-1);
  const armed = armedTurn === turn;
  // The wait counts from the frame that shows the request.
  useEffect(() => {
    const timer = setTimeout(() => setArmedTurn(turn), kArmingMs);
    return () => clearTimeout(timer);
  }, [turn]);

  const keepFocusInside = (event: KeyboardEvent) => {
    if (event.key !== "Tab" || !dialog.current) return;
    const buttons = [...dialog.current.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
    const first = buttons[0];
    const last = buttons[buttons.length - 1];
    const active = document.activeElement;
    if (!first) {
      event.preventDefault();
    } else if (event.shiftKey && (active === first || active === dialog.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const name = request.name || t("Someone");
  const answer = (decision: Decision) => () => onAnswer(request, decision);
  return (
    <div class="scrim">
      <div
        ref={dialog}
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-label={t("Connection request")}
        tabIndex={-1}
        onKeyDown={keepFocusInside}
      >
        <div class="dialog-head">
          <Logo size={34} />
          <h2>{tNodes(platform.words.wantsToConnect, { name })}</h2>
        </div>
        <p>{t(platform.words.entered)}</p>
        {platform.windows && <p class="dim">{t(kWindowsPrompts)}</p>}
        {host && !host.screen_allowed && (
          <p class="warning">
            {t("Dovra Remote may not record the screen yet, so they would see nothing. Allow Screen Recording first.")}
          </p>
        )}
        {host && !host.input_allowed && (
          <p class="warning">
            {t("To let them use the keyboard and mouse, macOS asks you to allow Dovra Remote in Accessibility the first time.")}
          </p>
        )}
        {/* New buttons for each turn, and again once they take answers: a press that began on the last
            request's buttons, or on these while they waited, is released over other elements and clicks
            nothing. A newer offer of the request on screen keeps them. */}
        <div
          key={`${turn} ${armed}`}
          class={armed ? "dialog-buttons" : "dialog-buttons arming"}
          style={{ "--arming": `${kArmingMs}ms` }}
        >
          <button type="button" class="decline" disabled={busy || !armed} onClick={answer("decline")}>
            {t("Decline")}
          </button>
          <button type="button" disabled={busy || !armed} onClick={answer("view")}>
            {t("View only")}
          </button>
          <button type="button" class="primary" disabled={busy || !armed} onClick={answer("control")}>
            {t("Allow control")}
          </button>
        </div>
      </div>
    </div>
  );
}
