// A WebRTC offerer in headless Chromium for the peer tests: an independent WebRTC stack that makes the
// offer (one data channel, a recvonly video transceiver, every candidate gathered first), applies the
// answer it is given and reports what happens. It talks JSON lines: commands on stdin, events on stdout.
//
// Options (one JSON object as the first argument):
//   h264      false to leave every H.264 entry out of the offer (default true)
//   channels  how many data channels to open (default 1)
//   audio     true to send an audio track of the viewer's own (a tone) beside the offer
// Commands: {"cmd":"answer","sdp":TEXT} where TEXT is the {"type","sdp"} JSON text;
//   {"cmd":"send","text":S} or {"cmd":"send","base64":B}, on "channel" N (default 0); {"cmd":"stats"};
//   {"cmd":"flood","count":N,"size":S}: N binary messages of S bytes on channel 0 as fast as its send
//   buffer takes them (it waits while more than 1 MiB is queued), then "flooded" {sent}, the number
//   the channel took before it closed; {"cmd":"close-channel"};
//   {"cmd":"close"} (the peer connection, channels left open); {"cmd":"renew"} (a new peer connection
//   with the same options in place of the old, which is closed: a new "offer" event follows);
//   {"cmd":"kill"} (the browser, at once: nothing more leaves it); {"cmd":"quit"}.
// Events: {"event":"offer","sdp":TEXT}, "open", "close", "state" {state},
//   "message" {binary, text | base64}, "stats" {framesDecoded, framesReceived, payloadType, mimeType,
//   ssrc}, "flooded" {sent}, "error" {text}.
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';

import { launchChromium } from './chromium.mjs';

const options = { h264: true, channels: 1, audio: false, ...JSON.parse(process.argv[2] ?? '{}') };
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const browser = await launchChromium();
const page = await browser.newPage();
await page.exposeFunction('report', (event) => emit(event));

// A new peer connection in place of the one before (closed first), and its offer.
const makeOffer = () => page.evaluate(async (opts) => {
  window.pc?.close();
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.onconnectionstatechange = () => window.report({ event: 'state', state: pc.connectionState });
  const toBase64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
  window.channels = [];
  for (let i = 0; i < opts.channels; i++) {
    const channel = pc.createDataChannel(`control-${i}`);
    channel.binaryType = 'arraybuffer';
    const index = i;
    channel.onopen = () => window.report({ event: 'open', channel: index });
    channel.onclose = () => window.report({ event: 'close', channel: index });
    channel.onmessage = (m) => window.report(typeof m.data === 'string'
      ? { event: 'message', channel: index, binary: false, text: m.data }
      : { event: 'message', channel: index, binary: true, base64: toBase64(m.data) });
    window.channels.push(channel);
  }
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  if (opts.audio) {
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    const out = audio.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    pc.addTrack(out.stream.getAudioTracks()[0], out.stream);
  }
  if (!opts.h264) {
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => c.mimeType.toLowerCase() !== 'video/h264');
    transceiver.setCodecPreferences(codecs);
  }
  pc.ontrack = (e) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
  };
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
    });
  }
  return JSON.stringify({ type: pc.localDescription.type, sdp: pc.localDescription.sdp });
}, options);
emit({ event: 'offer', sdp: await makeOffer() });

async function stats() {
  return page.evaluate(async () => {
    const report = await window.pc.getStats();
    const out = { framesDecoded: 0, framesReceived: 0, payloadType: null, mimeType: null, ssrc: null };
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.framesDecoded = s.framesDecoded ?? 0;
        out.framesReceived = s.framesReceived ?? 0;
        out.ssrc = s.ssrc;
        const codec = report.get(s.codecId);
        if (codec) {
          out.payloadType = codec.payloadType;
          out.mimeType = codec.mimeType;
        }
      }
    });
    return out;
  });
}

async function handle(command) {
  switch (command.cmd) {
    case 'answer':
      await page.evaluate(async (text) => window.pc.setRemoteDescription(JSON.parse(text)), command.sdp);
      return;
    case 'send':
      await page.evaluate((c) => {
        const data = c.text !== undefined ? c.text : Uint8Array.from(atob(c.base64), (ch) => ch.charCodeAt(0));
        window.channels[c.channel ?? 0].send(data);
      }, command);
      return;
    case 'stats':
      emit({ event: 'stats', ...(await stats()) });
      return;
    case 'flood': {
      const sent = await page.evaluate(async ({ count, size }) => {
        const channel = window.channels[0];
        const message = new Uint8Array(size).fill(0x2a);
        let n = 0;
        while (n < count && channel.readyState === 'open') {
          if (channel.bufferedAmount > 1 << 20) {
            await new Promise((resolve) => setTimeout(resolve, 1));
            continue;
          }
          channel.send(message);
          n += 1;
        }
        return n;
      }, command);
      emit({ event: 'flooded', sent });
      return;
    }
    case 'close-channel':
      await page.evaluate(() => window.channels[0].close());
      return;
    case 'close':
      await page.evaluate(() => window.pc.close());
      emit({ event: 'state', state: 'closed' });
      return;
    case 'renew':
      emit({ event: 'offer', sdp: await makeOffer() });
      return;
    case 'kill':
      for (const pid of execFileSync('pgrep', ['-P', String(process.pid)]).toString().trim().split('\n')) {
        process.kill(Number(pid), 'SIGKILL');
      }
      return;
    case 'quit':
      await browser.close();
      process.exit(0);
    default:
      emit({ event: 'error', text: `unknown command ${command.cmd}` });
  }
}

// Commands run one after the other, in the order they came.
let chain = Promise.resolve();
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(() => handle(JSON.parse(line))).catch((e) => emit({ event: 'error', text: String(e) }));
});
lines.on('close', () => {
  chain = chain.then(() => handle({ cmd: 'quit' }));
});
