#!/usr/bin/env python3
"""A meeting point that never answers a send: stands before the local meeting point at the address given
(http://127.0.0.1:PORT) and passes every request on to it, one connection each, but POST /v1/rc/send,
which it holds until the caller hangs up. Its first line on standard output is its own address, as
"listening on http://127.0.0.1:PORT"."""
import asyncio
import sys


async def read_message(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = await reader.readexactly(length) if length else b""
    return head + body


async def serve(upstream_host, upstream_port, reader, writer):
    try:
        while True:
            request = await read_message(reader)
            if request.startswith(b"POST /v1/rc/send "):
                await reader.read()  # held until the caller gives up
                return
            up_reader, up_writer = await asyncio.open_connection(upstream_host, upstream_port)
            up_writer.write(request)
            await up_writer.drain()
            reply = await read_message(up_reader)
            up_writer.close()
            writer.write(reply)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    upstream = sys.argv[1].removeprefix("http://")
    host, _, port = upstream.partition(":")
    server = await asyncio.start_server(lambda r, w: serve(host, int(port), r, w), "127.0.0.1", 0)
    print(f"listening on http://127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


asyncio.run(main())
