// The main window's page, top to bottom: header, the running session with its chat, the ID card, what
// must be allowed, the error and note lines, the update offer and the footer; the consent dialog above all.
import { ChatPanel } from "../chat/ChatPanel";
import { useTranslate } from "../i18n/context";
import { kLanguages, isLanguage } from "../i18n/translate";
import { Logo } from "../Logo";
import type { Platform } from "../platform";
import { ConsentDialog } from "./ConsentDialog";
import { IdCard } from "./IdCard";
import { Permissions } from "./Permissions";
import { downloadText, type MainState } from "./state";
import { useMainView, type MainActions } from "./useMainView";

export function MainView({ platform }: { platform: Platform }) {
  const { t, tNodes } = useTranslate();
  const [state, actions] = useMainView();
  const { host, session, note, error, request } = state;
  return (
    <>
      {platform.mac && <div class="drag-strip" data-drag-region />}
      <main class={platform.mac ? "main" : "main pc"} inert={request !== null}>
        <header class="header">
          <Logo size={44} />
          <div>
            <h1>Dovra Remote</h1>
            <p class="dim">{t(platform.words.tagline)}</p>
          </div>
        </header>
        {session && (
          <>
            <section class="card status-card" role="status">
              <p class="status-title">
                <span class="dot pulse danger" aria-hidden="true" />
                {/* One flex item for the whole sentence: the name's own element would be another. */}
                <span>
                  {tNodes(session.control ? platform.words.controlling : platform.words.viewing, { name: session.name })}
                </span>
              </p>
              <p class="dim">{t("You can end the session at any time.")}</p>
              <button type="button" class="danger" onClick={actions.endSession}>
                {t("End session")}
              </button>
            </section>
            <ChatPanel platform={platform} />
          </>
        )}
        <IdCard state={state} actions={actions} platform={platform} />
        {host && (!host.screen_allowed || !host.input_allowed) && (
          <Permissions host={host} screenAsked={state.screenAsked} actions={actions} />
        )}
        {host && error && (
          <p class="error line" role="alert">
            {t(error)}
          </p>
        )}
        {note && <p class="note line">{t(note.key, note.args)}</p>}
        {state.update && <UpdateBanner state={state} actions={actions} />}
        <Footer version={state.version} actions={actions} />
      </main>
      {request && (
        <ConsentDialog request={request} host={host} busy={state.busy} platform={platform} onAnswer={actions.answer} />
      )}
    </>
  );
}

function UpdateBanner({ state, actions }: { state: MainState; actions: MainActions }) {
  const { t } = useTranslate();
  const { update, download, session } = state;
  if (!update) return null;
  if (download) {
    const text = downloadText(download);
    return (
      <section class="banner" role="status">
        <span>{t(text.key, text.args)}</span>
      </section>
    );
  }
  return (
    <section class="banner">
      <span>{t("Version {v} is available.", { v: update.version })}</span>
      <button type="button" class="primary" disabled={session !== null} onClick={() => void actions.install()}>
        {t("Install and restart")}
      </button>
    </section>
  );
}

function Footer({ version, actions }: { version: string; actions: MainActions }) {
  const { t, language, setLanguage } = useTranslate();
  return (
    <footer class="footer">
      <span>
        {`Dovra Remote ${version} · Dovra Group · `}
        <button type="button" class="link" onClick={actions.openLicences}>
          {t("Licences")}
        </button>
      </span>
      <select
        aria-label={t("Language")}
        value={language}
        onChange={(event) => isLanguage(event.currentTarget.value) && setLanguage(event.currentTarget.value)}
      >
        {kLanguages.map(({ code, name }) => (
          <option key={code} value={code} lang={code}>
            {name}
          </option>
        ))}
      </select>
    </footer>
  );
}
