#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that holds every byte DELAY seconds in each direction,
so that a loopback server looks like one a round trip of 2 x DELAY away. It delays
without limiting the rate: bytes read together leave together, DELAY later.

delayproxy.py TARGET_PORT [--delay 0.05]   prints its own port, then serves
"""
import argparse
import asyncio
import sys
import time


async def pump(reader, writer, delay):
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.ensure_future(send())
    try:
        while True:
            data = await reader.read(1 << 16)
            if not data:
                break
            queue.put_nowait((time.monotonic() + delay, data))
    except OSError:
        pass
    queue.put_nowait((0, None))
    try:
        await sender
    except OSError:
        pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("target_port", type=int)
    ap.add_argument("--delay", type=float, default=0.05)
    args = ap.parse_args()

    async def handle(client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", args.target_port)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pump(client_r, server_w, args.delay),
                             pump(server_r, client_w, args.delay))
        client_w.close()
        server_w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
