// Translation and the choice of language: which text a key shows in each language, how placeholders are
// filled, which language a page starts in, and that the table covers every text the page can show.
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { describe, expect, test } from "vitest";

import { kTable } from "../src/i18n/table";
import { initialLanguage, translate, type Language, type Translations } from "../src/i18n/translate";
import { kWindowsPrompts, platformOf } from "../src/platform";

describe("translate", () => {
  const table: Translations = {
    "Version {v} is available.": { sq: "Versioni {v} është gati.", it: "È disponibile la versione {v}." },
    "{a} and {b_2} then {a}": { it: "{b_2} e {a} poi {a}" },
  };
  test.each([
    ["it", "Version {v} is available.", { v: "1.2.0" }, "È disponibile la versione 1.2.0."],
    ["en", "Version {v} is available.", { v: "1.2.0" }, "Version 1.2.0 is available."],
    // A language the entry lacks, and a key the table lacks (an operating system's error text).
    ["ro", "Version {v} is available.", { v: "1.2.0" }, "Version 1.2.0 is available."],
    ["it", "No such file or directory (os error 2)", undefined, "No such file or directory (os error 2)"],
    ["it", "{a} and {b_2} then {a}", { a: "x", b_2: 7 }, "7 e x poi x"],
    // A placeholder without its argument stays; a value that looks like a placeholder is not filled again.
    ["en", "{a} and {b_2} then {a}", { a: "{b_2}", b_2: "B" }, "{b_2} and B then {b_2}"],
    ["sq", "Version {v} is available.", undefined, "Versioni {v} është gati."],
    // Only the arguments' own names count, not what every object inherits.
    ["en", "{toString} and {v}", { v: 1 }, "{toString} and 1"],
  ] as [Language, string, Record<string, string | number> | undefined, string][])(
    "%s: %s with %o",
    (language, key, args, expected) => {
      expect(translate(language, key, args, table)).toBe(expected);
    },
  );

  test("a missing name argument keeps {name} in the real table's text", () => {
    expect(translate("en", "{name} is viewing this PC")).toBe("{name} is viewing this PC");
    expect(translate("it", "{name} is viewing this PC")).toBe("{name} sta visualizzando questo PC");
  });
});

describe("the language a page starts in", () => {
  test.each([
    [null, "it-CH", "it"],
    [null, "IT", "it"],
    [null, "de-DE", "en"],
    [null, "sq-AL", "sq"],
    [null, "", "en"],
    [null, undefined, "en"],
    ["ro", "it-IT", "ro"],
    ["de", "it-IT", "it"],
    ["", "ro-RO", "ro"],
    ["EN", "sq", "sq"],
  ])("stored %o, browser %o: %s", (stored, browser, expected) => {
    expect(initialLanguage(stored, browser)).toBe(expected);
  });
});

describe("the table", () => {
  const keys = Object.keys(kTable);
  const placeholders = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();

  test("holds the 65 texts of both views and the back end, and the Linux file manager's", () => {
    expect(keys).toHaveLength(66);
    expect(keys).toContain("Show in Files");
  });

  test.each(keys)("%s: three translations with the same placeholders", (key) => {
    for (const language of ["sq", "it", "ro"] as const) {
      const text = kTable[key][language];
      expect(text, language).toBeTruthy();
      expect(placeholders(text!), language).toEqual(placeholders(key));
      expect(text, language).not.toBe(key);
    }
  });

  // These wordings are settled, not ours to improve: back-end errors, placeholders and the PC wording.
  test.each([
    ["End the session first.", "Mbyllni fillimisht seancën.", "Termina prima la sessione.", "Încheie mai întâi sesiunea."],
    ["That request is no longer waiting.", "Kjo kërkesë nuk pret më.", "Questa richiesta non è più in attesa.", "Această cerere nu mai așteaptă."],
    ["Dovra Remote is not connected to the server.", "Dovra Remote nuk është i lidhur me serverin.", "Dovra Remote non è collegato al server.", "Dovra Remote nu este conectat la server."],
    ["That request waited too long. Ask them to connect again.", "Kjo kërkesë priti shumë gjatë. Kërkojuni të lidhen sërish.", "Questa richiesta ha atteso troppo. Chiedigli di collegarsi di nuovo.", "Cererea a așteptat prea mult. Roagă-i să se conecteze din nou."],
    ["No connection to the Dovra server. Check the internet connection; Dovra Remote keeps trying.", "Nuk ka lidhje me serverin Dovra. Kontrolloni internetin; Dovra Remote vazhdon të provojë.", "Nessuna connessione al server Dovra. Controlla la connessione a internet; Dovra Remote continua a riprovare.", "Nu există conexiune la serverul Dovra. Verifică internetul; Dovra Remote încearcă în continuare."],
    ["No session is running.", "Nuk ka seancë aktive.", "Nessuna sessione in corso.", "Nu rulează nicio sesiune."],
    ["Only received files are shown.", "Shfaqen vetëm skedarët e marrë.", "Si mostrano solo i file ricevuti.", "Se arată doar fișierele primite."],
    ["The session ended: {reason}", "Seanca u mbyll: {reason}", "La sessione è terminata: {reason}", "Sesiunea s-a încheiat: {reason}"],
    ["Downloading the update… {p}%", "Po shkarkohet përditësimi… {p}%", "Download dell'aggiornamento… {p}%", "Se descarcă actualizarea… {p}%"],
    ["Version {v} is available.", "Versioni {v} është gati.", "È disponibile la versione {v}.", "Versiunea {v} este disponibilă."],
    ["{name} is controlling this PC", "{name} po e kontrollon këtë kompjuter", "{name} sta controllando questo PC", "{name} controlează acest PC"],
    ["Let someone you trust help you on this PC.", "Lejo dikë të besuar t'ju ndihmojë në këtë kompjuter.", "Fatti aiutare su questo PC da una persona di fiducia.", "Lasă pe cineva de încredere să te ajute pe acest PC."],
  ])("%s: the settled wording", (key, sq, it, ro) => {
    expect(kTable[key]).toEqual({ sq, it, ro });
  });

  // A key mistyped in a view would show English in every language without anyone noticing.
  test("holds every text the views pass to the translation", () => {
    const source = path.resolve(import.meta.dirname, "../src");
    const files = readdirSync(source, { recursive: true, encoding: "utf8" }).filter((file) => file.endsWith(".tsx"));
    const used = new Set<string>();
    for (const file of files) {
      for (const match of readFileSync(path.join(source, file), "utf8").matchAll(/\bt\(\s*"((?:[^"\\]|\\.)+)"/g)) {
        used.add(match[1]);
      }
    }
    for (const userAgent of ["Macintosh", "Windows", "X11; Linux"]) {
      Object.values(platformOf(userAgent).words).forEach((key) => used.add(key));
    }
    used.add(kWindowsPrompts);
    expect(used.size).toBeGreaterThan(40);
    expect([...used].filter((key) => !(key in kTable))).toEqual([]);
  });
});
