// Serves the built page on loopback the way the app serves it: its own origin, the app's content security
// policy and nosniff, so a script or style the policy would block fails here as it would in the app.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";

export const kContentSecurityPolicy =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; " +
  "connect-src 'self' ipc: http://ipc.localhost";

const kTypes = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };

/** Starts the server for the folder `root`; resolves to its address and a stop function. */
export async function servePage(root) {
  const server = createServer(async (request, response) => {
    const pathname = new URL(request.url, "http://localhost").pathname;
    const file = pathname === "/" ? "index.html" : decodeURIComponent(pathname.slice(1));
    const type = kTypes[path.extname(file)];
    if (file.split("/").includes("..") || !type) return refuse(response);
    try {
      const body = await readFile(path.join(root, file));
      response.writeHead(200, {
        "Content-Type": type,
        "Content-Security-Policy": kContentSecurityPolicy,
        "X-Content-Type-Options": "nosniff",
        "Cache-Control": "no-store",
      });
      response.end(body);
    } catch {
      refuse(response);
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

function refuse(response) {
  response.writeHead(404, { "Content-Type": "text/plain" });
  response.end("not found");
}
