// Waiting for room on the data channel: everything large the viewer sends (files, clipboard pictures)
// goes out only while the channel holds at most a backlog unsent, so that it never queues without bound.

// Resolves once the channel holds at most `limit` bytes unsent, or has closed.
export async function roomOnChannel(channel: RTCDataChannel, limit: number): Promise<void> {
  if (channel.bufferedAmount <= limit) return;
  channel.bufferedAmountLowThreshold = limit / 2;
  await new Promise<void>((resolve) => {
    const done = () => {
      channel.removeEventListener("bufferedamountlow", done);
      channel.removeEventListener("close", done);
      resolve();
    };
    channel.addEventListener("bufferedamountlow", done);
    channel.addEventListener("close", done);
  });
}
