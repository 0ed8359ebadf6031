// The current language of a page, shared by all its components: `useTranslate()` gives the translate
// function and the setter, and every text re-renders at once when the language changes.
import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useMemo, useState } from "preact/hooks";

import { initialLanguage, storedLanguage, storeLanguage, translate, type Args, type Language } from "./translate";

export interface Translator {
  language: Language;
  t: (key: string, args?: Args) => string;
  setLanguage: (code: Language) => void;
}

const TranslatorContext = createContext<Translator>({
  language: "en",
  t: (key, args) => translate("en", key, args),
  setLanguage: () => {},
});

export function LanguageProvider({ children }: { children: ComponentChildren }) {
  const [language, setCurrent] = useState<Language>(() => initialLanguage(storedLanguage(), navigator.language));
  const setLanguage = useCallback((code: Language) => {
    storeLanguage(code);
    setCurrent(code);
  }, []);
  const value = useMemo<Translator>(
    () => ({ language, t: (key, args) => translate(language, key, args), setLanguage }),
    [language, setLanguage],
  );
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);
  return <TranslatorContext.Provider value={value}>{children}</TranslatorContext.Provider>;
}

export function useTranslate(): Translator {
  return useContext(TranslatorContext);
}
