// The pairing of direction controls in text from the other computer, as the engine pairs them: which ends
// are dropped for having no beginning, and which ends are added for what the text left open.
import { describe, expect, test } from "vitest";

import { balanced } from "../src/i18n/bidi";

describe("balanced", () => {
  test.each([
    ["plain text", "Alex Morgan", "Alex Morgan"],
    ["a right-to-left name", "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df", "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df"],
    ["controls already paired", "a\u2067b\u2069c\u202bd\u202ce", "a\u2067b\u2069c\u202bd\u202ce"],
    ["an override left open", "\u202eBob", "\u202eBob\u202c"],
    ["an embedding open inside an isolate left open: innermost ended first", "\u2067a\u202bb", "\u2067a\u202bb\u202c\u2069"],
    ["an isolate end without a beginning", "\u2069\u202eBob", "\u202eBob\u202c"],
    ["an embedding end without a beginning", "a\u202cb", "ab"],
    ["an embedding end inside an isolate, which it cannot end", "\u2067a\u202cb", "\u2067ab\u2069"],
    ["an embedding end inside an isolate, which cannot reach the embedding outside", "\u202ba\u2067b\u202c", "\u202ba\u2067b\u2069\u202c"],
    ["an isolate end, which also ends the embeddings begun inside it", "\u2067a\u202eb\u2069c", "\u2067a\u202eb\u2069c"],
    ["two isolate ends for one isolate", "\u2066a\u2069\u2069\u202eb", "\u2066a\u2069\u202eb\u202c"],
  ])("%s", (_, text, expected) => {
    expect(balanced(text)).toBe(expected);
  });
});
