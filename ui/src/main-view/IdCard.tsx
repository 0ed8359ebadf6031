// The card with the computer's ID and session code: what the person reads out to the one helping them.
import type { HostInfo } from "../bridge";
import { useTranslate } from "../i18n/context";
import type { Platform } from "../platform";
import type { MainActions } from "./useMainView";
import type { MainState } from "./state";

interface Props {
  state: MainState;
  actions: MainActions;
  platform: Platform;
}

export function IdCard({ state, actions, platform }: Props) {
  const { t } = useTranslate();
  const { host, error, session, busy } = state;
  if (!host) {
    return (
      <section class="card id-card" aria-live="polite">
        <p class={error ? "error" : "dim"}>{error ? t(error) : t("Connecting to the Dovra server…")}</p>
      </section>
    );
  }
  return (
    <section class="card id-card">
      <div class="values">
        <Value label={t("Your ID")} which="id" host={host} state={state} actions={actions} />
        <Value label={t("Session code")} which="code" host={host} state={state} actions={actions} />
      </div>
      <p class="hint">{t(platform.words.hint)}</p>
      <div class="ready-row">
        <span class="ready">
          <span class="dot ok" aria-hidden="true" />
          {session ? t("In a session") : t("Ready for a connection")}
        </span>
        <button type="button" class="link" disabled={busy || session !== null} onClick={() => void actions.newCode()}>
          {t("New code")}
        </button>
      </div>
    </section>
  );
}

interface ValueProps {
  label: string;
  which: "id" | "code";
  host: HostInfo;
  state: MainState;
  actions: MainActions;
}

function Value({ label, which, host, state, actions }: ValueProps) {
  const { t } = useTranslate();
  const value = host[which];
  return (
    <div class="value">
      <span class="label">{label}</span>
      <span class="value-row">
        <button type="button" class="secret" title={t("Copy")} onClick={() => void actions.copy(which, value)}>
          {value}
        </button>
        {state.copied === which && (
          <span class="copied" role="status">
            {t("Copied")}
          </span>
        )}
      </span>
    </div>
  );
}
