// The current language of a page, shared by all its components: `useTranslate()` gives the translate
// functions and the setter, and every text re-renders at once when the language changes.
import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useMemo, useState } from "preact/hooks";

import { Isolated } from "./bidi";
import { initialLanguage, storedLanguage, storeLanguage, translate, translatePieces, type Args, type Language } from "./translate";

export interface Translator {
  language: Language;
  t: (key: string, args?: Args) => string;
  /** The text as nodes, each value set apart in its own direction: for values the page does not choose. */
  tNodes: (key: string, args?: Args) => ComponentChildren;
  setLanguage: (code: Language) => void;
}

function translator(language: Language, setLanguage: (code: Language) => void): Translator {
  return {
    language,
    t: (key, args) => translate(language, key, args),
    tNodes: (key, args) =>
      translatePieces(language, key, args).map((piece, at) => (at % 2 === 0 ? piece : <Isolated key={at} text={piece} />)),
    setLanguage,
  };
}

const TranslatorContext = createContext<Translator>(translator("en", () => {}));

export function LanguageProvider({ children }: { children: ComponentChildren }) {
  const [language, setCurrent] = useState<Language>(() => initialLanguage(storedLanguage(), navigator.language));
  const setLanguage = useCallback((code: Language) => {
    storeLanguage(code);
    setCurrent(code);
  }, []);
  const value = useMemo(() => translator(language, setLanguage), [language, setLanguage]);
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);
  return <TranslatorContext.Provider value={value}>{children}</TranslatorContext.Provider>;
}

export function useTranslate(): Translator {
  return useContext(TranslatorContext);
}
