// What the system must allow before a session can show the screen or take input. The back end says both
// are allowed where nothing has to be granted, and then this section never shows.
import type { HostInfo, PermissionKind } from "../bridge";
import { useTranslate } from "../i18n/context";
import type { MainActions } from "./useMainView";

interface Props {
  host: HostInfo;
  screenAsked: boolean;
  actions: MainActions;
}

export function Permissions({ host, screenAsked, actions }: Props) {
  const { t } = useTranslate();
  // Once asked, a screen permission that is still off only takes effect after a restart of the program.
  const needsRestart = screenAsked && !host.screen_allowed;
  return (
    <section class="card permissions">
      <h2 class="label">{t("Allow on this Mac")}</h2>
      <Row
        kind="screen"
        title={t("Screen Recording")}
        why={t("Needed so they can see the screen.")}
        allowed={host.screen_allowed}
        missingMark="!"
        needsRestart={needsRestart}
        actions={actions}
      />
      <Row
        kind="input"
        title={t("Accessibility")}
        why={t("Only if they should use the keyboard and mouse.")}
        allowed={host.input_allowed}
        missingMark="–"
        needsRestart={false}
        actions={actions}
      />
      {needsRestart && (
        <p class="hint">
          {t(
            "Turn on Dovra Remote in System Settings ▸ Privacy & Security ▸ Screen & System Audio Recording, then restart Dovra Remote.",
          )}
        </p>
      )}
    </section>
  );
}

interface RowProps {
  kind: PermissionKind;
  title: string;
  why: string;
  allowed: boolean;
  missingMark: string;
  needsRestart: boolean;
  actions: MainActions;
}

function Row({ kind, title, why, allowed, missingMark, needsRestart, actions }: RowProps) {
  const { t } = useTranslate();
  return (
    <div class="permission">
      <span class={allowed ? "mark ok" : "mark missing"} aria-hidden="true">
        {allowed ? "✓" : missingMark}
      </span>
      <span class="permission-text">
        <strong>{title}</strong>
        <span class="dim">{why}</span>
      </span>
      {!allowed &&
        (needsRestart ? (
          <button type="button" onClick={actions.relaunch}>
            {t("Restart Dovra Remote")}
          </button>
        ) : (
          <button type="button" class={kind === "screen" ? "primary" : ""} onClick={() => void actions.allow(kind)}>
            {t("Allow")}
          </button>
        ))}
    </div>
  );
}
