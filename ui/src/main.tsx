// The page's entry: both windows load this one page; the session bar's adds "?sessionbar" to the address.
import { render } from "preact";

import "./style.css";
import { LanguageProvider } from "./i18n/context";
import { MainView } from "./main-view/MainView";
import { platformOf } from "./platform";
import { SessionBar } from "./session-bar/SessionBar";

const platform = platformOf(navigator.userAgent);
const sessionBar = new URLSearchParams(location.search).has("sessionbar");
// The bar's page alone is pinned to its window; the main page keeps its background and scrolls.
document.documentElement.classList.toggle("bar-page", sessionBar);

render(
  <LanguageProvider>{sessionBar ? <SessionBar platform={platform} /> : <MainView platform={platform} />}</LanguageProvider>,
  document.getElementById("app")!,
);
