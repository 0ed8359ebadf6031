// What the page says differs by the computer it runs on; the page decides once, from the user agent.
// A Mac gets the Mac wordings and a drag strip (its window has no title bar); every other computer is a PC,
// and only Windows gets the line about its own security prompts.

export interface Platform {
  mac: boolean;
  windows: boolean;
  /** The English keys of the texts whose wording names the computer or its file manager. */
  words: {
    tagline: string;
    controlling: string;
    viewing: string;
    hint: string;
    wantsToConnect: string;
    entered: string;
    reveal: string;
  };
}

const kPcWords = {
  tagline: "Let someone you trust help you on this PC.",
  controlling: "{name} is controlling this PC",
  viewing: "{name} is viewing this PC",
  hint: "Give these to the person helping you. They connect from Dovra Gate and can see or control this PC only after you accept.",
  wantsToConnect: "{name} wants to connect to this PC",
  entered: "They entered this PC's ID and session code. Choose what they may do; you can end the session at any time.",
};

const kMacWords = {
  tagline: "Let someone you trust help you on this Mac.",
  controlling: "{name} is controlling this Mac",
  viewing: "{name} is viewing this Mac",
  hint: "Give these to the person helping you. They connect from Dovra Gate and can see or control this Mac only after you accept.",
  wantsToConnect: "{name} wants to connect to this Mac",
  entered: "They entered this Mac's ID and session code. Choose what they may do; you can end the session at any time.",
  reveal: "Show in Finder",
};

export function platformOf(userAgent: string): Platform {
  const mac = /Macintosh/i.test(userAgent);
  const windows = !mac && /Windows/i.test(userAgent);
  if (mac) return { mac, windows, words: kMacWords };
  return { mac, windows, words: { ...kPcWords, reveal: windows ? "Show in File Explorer" : "Show in Files" } };
}

export const kWindowsPrompts =
  "Windows security prompts (“Do you want to allow this app…”) can only be answered here, at this PC.";
