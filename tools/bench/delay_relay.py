#!/usr/bin/python3
"""A TCP relay that delays every byte by a fixed time in each direction, for
benchmarks of a distant server on the test host (loopback only).

  delay_relay.py --listen 127.0.0.1:15222 --upstream 127.0.0.1:5222 --delay-ms 50

Prints READY once it listens. Order is kept; bandwidth is not limited. The
TLS inside the XMPP stream passes through untouched. The relay adds nothing
but the delay: Nagle's algorithm is off on both of its sockets and it
acknowledges what it reads at once, so that no chunk waits for the ACK of the
one before it (a server that leaves Nagle on, as Prosody does, would otherwise
hold its small answers for the relay's delayed ACK, whatever the sender does).
A reset is passed on as a reset, after the data that came before it.
"""

import argparse
import asyncio
import socket
import struct
import sys
import time


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def quickack(sock):
    # Linux ends quick-ACK mode by itself: set again after every read.
    if sock is not None and hasattr(socket, "TCP_QUICKACK"):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            pass


async def pump(reader, writer, delay, read_sock):
    # Chunks are stamped when read and written once their time is up.
    queue = asyncio.Queue()

    async def read():
        while True:
            try:
                data = await reader.read(65536)
            except ConnectionError:
                # a reset goes on in order, behind the data read before it
                await queue.put((time.monotonic() + delay, None))
                return
            quickack(read_sock)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                # what was written before the reset goes first
                for _ in range(1000):
                    if not writer.transport.get_write_buffer_size():
                        break
                    await asyncio.sleep(0.001)
                sock = writer.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            if not data:
                try:
                    writer.write_eof()
                except (OSError, RuntimeError):
                    pass
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(read(), write())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--delay-ms", type=float, required=True)
    args = ap.parse_args()
    delay = args.delay_ms / 1000
    up_host, up_port = host_port(args.upstream)

    def nodelay(writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    async def serve(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(up_host, up_port)
        except OSError:
            client_writer.close()
            return
        client_sock = nodelay(client_writer)
        up_sock = nodelay(up_writer)
        await asyncio.gather(pump(client_reader, up_writer, delay, client_sock),
                             pump(up_reader, client_writer, delay, up_sock))

    host, port = host_port(args.listen)
    server = await asyncio.start_server(serve, host, port)
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
