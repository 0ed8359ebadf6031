// Datagrams the kernel dropped for a full socket receive buffer in this network namespace so far (the
// host's ICE sockets and the browsers' alike), for the transfer benches.
import { readFileSync } from "node:fs";

export function udpReceiveDrops() {
  const [names, values] = readFileSync("/proc/net/snmp", "utf8").split("\n").filter((l) => l.startsWith("Udp: "));
  return Number(values.split(/\s+/)[names.split(/\s+/).indexOf("RcvbufErrors")]);
}
