// Translation of the page's texts and the choice of language: which language a page starts in, and how a
// choice is kept (local storage, shared by both windows).
import { kTable } from "./table";

export const kLanguages = [
  { code: "en", name: "English" },
  { code: "sq", name: "Shqip" },
  { code: "it", name: "Italiano" },
  { code: "ro", name: "Română" },
] as const;

export type Language = (typeof kLanguages)[number]["code"];
export type Translations = Record<string, Partial<Record<Exclude<Language, "en">, string>>>;
export type Args = Record<string, string | number>;

const kStorageKey = "lang";

export function isLanguage(code: unknown): code is Language {
  return kLanguages.some((language) => language.code === code);
}

/**
 * The text for an English key in `language`, placeholders filled. Keys without a translation, the back
 * end's texts that the table does not hold among them, are shown in English; a placeholder whose argument
 * is missing stays visible rather than vanishing from the sentence.
 */
export function translate(language: Language, key: string, args?: Args, table: Translations = kTable): string {
  return translatePieces(language, key, args, table).join("");
}

/**
 * The same text cut at its placeholders: the even places hold the translation's own words, the odd ones
 * what fills each placeholder, so that a page can set apart a value that came from elsewhere.
 */
export function translatePieces(language: Language, key: string, args?: Args, table: Translations = kTable): string[] {
  const text = (language !== "en" && Object.hasOwn(table, key) && table[key][language]) || key;
  return text
    .split(/\{(\w+)\}/)
    .map((piece, at) => (at % 2 === 0 ? piece : args && Object.hasOwn(args, piece) ? String(args[piece]) : `{${piece}}`));
}

/** The language a page starts in: a valid stored choice, else the browser's language, else English. */
export function initialLanguage(stored: string | null, browserLanguage: string | undefined): Language {
  if (isLanguage(stored)) return stored;
  const browser = (browserLanguage || "en").slice(0, 2).toLowerCase();
  return isLanguage(browser) ? browser : "en";
}

/** The stored choice; storage that cannot be read (blocked, or absent) counts as nothing stored. */
export function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(kStorageKey);
  } catch {
    return null;
  }
}

/** Keeps the choice for the next page of either window; a storage that refuses it changes nothing else. */
export function storeLanguage(code: Language): void {
  try {
    window.localStorage.setItem(kStorageKey, code);
  } catch {
    // The choice still holds for this page.
  }
}
