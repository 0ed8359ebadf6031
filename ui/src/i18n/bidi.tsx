// Text from the other computer inside the page's own words: it keeps its own direction, and no direction
// control in it reaches past its end, so a name cannot turn round the sentence that asks about it.

const kIsolates = "\u2066\u2067\u2068";
const kEmbeddings = "\u202a\u202b\u202d\u202e";
const kEndEmbedding = "\u202c";
const kEndIsolate = "\u2069";

/**
 * `text` with each direction control paired as the engine pairs them: an end that has no beginning of its
 * own is dropped, and whatever is still open is ended where the text ends. Both matter: an isolating
 * element ends its isolate with the first unpaired isolate end inside it, and an isolate left open inside
 * it takes over the element's own end, and either way the rest of the sentence falls under the text.
 */
export function balanced(text: string): string {
  let out = "";
  // The ends still owed, innermost last.
  const owed: string[] = [];
  for (const char of text) {
    if (kIsolates.includes(char)) {
      owed.push(kEndIsolate);
    } else if (kEmbeddings.includes(char)) {
      owed.push(kEndEmbedding);
    } else if (char === kEndEmbedding) {
      // Ends only an embedding begun inside the innermost isolate, as in the engine.
      if (owed.at(-1) !== kEndEmbedding) continue;
      owed.pop();
    } else if (char === kEndIsolate) {
      // Ends the innermost isolate and every embedding begun inside it.
      const at = owed.lastIndexOf(kEndIsolate);
      if (at < 0) continue;
      owed.length = at;
    }
    out += char;
  }
  return out + owed.reverse().join("");
}

/** For plain text (an attribute, a title): the text between a first-strong isolate and its end. */
export function isolate(text: string): string {
  return `\u2068${balanced(text)}${kEndIsolate}`;
}

/** For a text among the page's own words: an isolating element in the text's own direction. */
export function Isolated({ text, class: className }: { text: string; class?: string }) {
  return (
    <bdi class={className} dir="auto">
      {balanced(text)}
    </bdi>
  );
}
