// The player's shape for the page's type check (Vitest imports it from here).
export interface PlayedRow {
  announced: unknown[][];
  answers?: unknown[][];
  reload?: number;
}

export interface Played {
  /** Each request the page showed: its id, when it came on screen, how long it stayed (null: to the end). */
  shown: [string, number, number | null][];
  /** Each moment the page showed another request than the back end said: [ms, shown, said]. */
  wrong: unknown[][];
}

export function playAnnouncements(options: { row: PlayedRow; delays: number[]; watchMs: number }): Promise<Played>;

declare global {
  interface Window {
    fakeBridge?: { emit(event: string, payload: unknown): void };
    fakeClock?: { runFor(ms: number): Promise<void> };
    reloadPage?: (reply: unknown, delayMs: number) => Promise<void>;
  }
}
