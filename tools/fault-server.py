#!/usr/bin/python3
"""Fault servers for Parley's test host: network faults in front of a real XMPP server.

Each listener is given as NAME,KIND,ADDRESS,PORT[,ARG]:

  relay     a plain TCP relay to the upstream server
  tlsclose  relays the plaintext stream; when the client's first TLS bytes (its
            ClientHello) arrive after <proceed/>, closes the connection cleanly (FIN)
  tlsstall  relays up to and including <proceed/>, then nothing more either way, and
            keeps the connection open until the client closes it
  hold      relays, but holds the server's first TLS bytes after <proceed/> for ARG
            seconds, then relays normally
  reset     terminates TLS on both sides (the client sees --cert); after relaying ARG
            complete client <message/> stanzas, resets the client (RST) and closes
            the upstream
  idlecut   a plain relay that, once a connection has carried no byte either way
            for ARG seconds, resets the client (RST) and closes the upstream: a NAT
            or firewall that forgot an idle connection, or a server restarted
  idlehush  the same, but an idle connection then carries nothing more either way
            and stays open until the client closes it: a path that went dead
  slow      a plain relay that hands each chunk of the server's on to the client ARG
            seconds after it came (a slow path, or a slow server): a login takes
            ten such waits, and it is not stalled
  silent    accepts and never sends a byte
  dropsyn   a listener whose accept queue is kept full: SYNs are dropped, so connect()
            neither succeeds nor is refused
  silentdns a resolver on UDP and TCP that reads queries and never answers
  httprefuse an HTTPS server (--cert) that answers every PUT with status ARG once it
            has read the body (at once, without the body, when the client expects
            100-continue), and anything else with 404; one request per connection,
            logged as "METHOD TARGET -> STATUS; body N bytes|not read; content-type
            V; content-length V; authorization V" ("-" for a header not sent)

It binds every listener, then writes READY to --ready. One line per event goes to --log.
Runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import http
import os
import re
import signal
import socket
import ssl
import struct
import sys
import time

PROCEED = re.compile(rb"<proceed\b[^>]*?(?:/>|>.*?</proceed\s*>)", re.S)
CHUNK = 65536


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1, encoding="utf-8") if path else sys.stderr
        self.t0 = time.monotonic()

    def __call__(self, name, peer, text):
        self.out.write("%.3f %s %s %s\n" % (time.monotonic() - self.t0, name, peer, text))


def host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def close_writer(writer):
    if writer is not None and not writer.is_closing():
        writer.close()


def reset_writer(writer):
    """Closes with an RST instead of a FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class MessageCounter:
    """Counts complete <message/> children of the stream in a client's byte stream.

    Tags are tokenised by hand: the stream restarts after TLS and SASL, which no
    single XML parser accepts. feed() returns the offsets just past each complete
    message in the bytes it was given.
    """

    def __init__(self):
        self.buf = b""
        self.base = 0          # stream offset of buf[0]
        self.stack = []
        self.count = 0

    def feed(self, data):
        start = self.base + len(self.buf)
        ends = []
        self.buf += data
        pos = 0
        while True:
            lt = self.buf.find(b"<", pos)
            if lt < 0:
                pos = len(self.buf)
                break
            end = self._tag_end(lt)
            if end is None:
                pos = lt
                break
            if self._tag(self.buf[lt:end]):
                ends.append(self.base + end - start)
            pos = end
        self.buf = self.buf[pos:]
        self.base += pos
        return ends

    def _tag_end(self, lt):
        buf = self.buf
        for opener, closer in ((b"<?", b"?>"), (b"<!--", b"-->"), (b"<![CDATA[", b"]]>")):
            if buf.startswith(opener, lt):
                i = buf.find(closer, lt + len(opener))
                return None if i < 0 else i + len(closer)
        quote = None
        for i in range(lt + 1, len(buf)):
            c = buf[i]
            if quote is not None:
                if c == quote:
                    quote = None
            elif c in (0x22, 0x27):
                quote = c
            elif c == 0x3E:
                return i + 1
        return None

    def _tag(self, tag):
        """Tracks depth; True when tag completes a message."""
        if tag.startswith((b"<?", b"<!")):
            return False
        m = re.match(rb"</?\s*([^\s/>]+)", tag)
        if not m:
            return False
        name = m.group(1).split(b":")[-1]
        if tag.startswith(b"</"):
            closed = self.stack.pop() if self.stack else None
            return self._counted(closed == b"message" and len(self.stack) == 1)
        if name == b"stream":
            # A new stream header (after TLS or SASL) restarts the depth.
            self.stack = [b"stream"]
            return False
        if tag.endswith(b"/>"):
            return self._counted(name == b"message" and len(self.stack) == 1)
        self.stack.append(name)
        return False

    def _counted(self, complete):
        if complete:
            self.count += 1
        return complete


class Connection:
    """One client connection of a fault server, and its lines in the event log."""

    def __init__(self, server, reader, writer):
        self.s = server
        self.cr, self.cw = reader, writer
        peer = writer.get_extra_info("peername")
        self.peer = "%s:%s" % (peer[0], peer[1]) if peer else "?"

    def log(self, text):
        self.s.log(self.s.name, self.peer, text)


class Relay(Connection):
    """One client connection relayed to the upstream server, with a fault after <proceed/>."""

    def __init__(self, server, reader, writer):
        super().__init__(server, reader, writer)
        self.ur = self.uw = None
        self.tls = False           # past <proceed/>
        self.seen = b""            # server plaintext, to find <proceed/>
        self.held = False
        self.done = asyncio.Event()

    async def run(self):
        self.log("accepted")
        try:
            self.ur, self.uw = await asyncio.open_connection(*self.s.upstream)
        except OSError as e:
            self.log("upstream connection failed: %s" % e)
            close_writer(self.cw)
            return
        pumps = [asyncio.create_task(self.client_pump()), asyncio.create_task(self.server_pump())]
        await self.done.wait()
        for t in pumps:
            t.cancel()
        await asyncio.gather(*pumps, return_exceptions=True)
        close_writer(self.cw)
        close_writer(self.uw)
        self.log("closed")

    def finish(self, why):
        if not self.done.is_set():
            self.log(why)
            self.done.set()

    async def client_pump(self):
        try:
            while True:
                data = await self.cr.read(CHUNK)
                if not data:
                    return self.finish("client closed")
                if self.tls:
                    await self.client_tls(data)
                else:
                    self.uw.write(data)
                    await self.uw.drain()
        except (ConnectionError, OSError) as e:
            self.finish("client error: %s" % e)

    async def server_pump(self):
        try:
            while True:
                data = await self.ur.read(CHUNK)
                if not data:
                    if self.s.kind == "tlsstall" and self.tls:
                        # The client decides when this connection ends.
                        self.log("server closed; client kept open")
                        return
                    return self.finish("server closed")
                if self.tls or self.s.kind == "relay":
                    await self.server_tls(data)
                    continue
                self.seen += data
                m = PROCEED.search(self.seen)
                if not m:
                    self.cw.write(data)
                    await self.cw.drain()
                    continue
                cut = len(data) - (len(self.seen) - m.end())
                # Set before <proceed/> leaves: whatever the client sends next is TLS.
                self.tls = True
                self.cw.write(data[:cut])
                await self.cw.drain()
                self.log("<proceed/> relayed")
                if data[cut:]:
                    await self.server_tls(data[cut:])
        except (ConnectionError, OSError) as e:
            self.finish("server error: %s" % e)

    async def client_tls(self, data):
        kind = self.s.kind
        if kind == "tlsclose":
            self.log("client TLS bytes (%d); closing with FIN" % len(data))
            # Both directions close at once; nothing unread is left, so no RST.
            self.cw.close()
            self.finish("closed after the client's first TLS bytes")
        elif kind == "tlsstall":
            pass  # swallowed
        else:
            self.uw.write(data)
            await self.uw.drain()

    async def server_tls(self, data):
        kind = self.s.kind
        if kind in ("tlsclose", "tlsstall"):
            return
        if kind == "hold" and not self.held:
            self.held = True
            self.log("holding the server's first TLS bytes for %g s" % self.s.arg)
            await asyncio.sleep(self.s.arg)
            self.log("hold over, relaying")
        self.cw.write(data)
        await self.cw.drain()


class ResetRelay(Connection):
    """Plaintext relay up to <proceed/>, then TLS with each side; resets the client
    after relaying a number of complete messages."""

    async def run(self):
        self.log("accepted")
        self.ur = self.uw = None
        try:
            self.ur, self.uw = await asyncio.open_connection(*self.s.upstream)
            if await self.plaintext():
                await self.starttls()
                await self.relay_tls()
        except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError) as e:
            self.log("ended: %s" % (e or type(e).__name__))
        finally:
            close_writer(self.cw)
            close_writer(self.uw)
            self.log("closed")

    async def plaintext(self):
        """Relays until <proceed/>; True once it has gone to the client."""
        done = asyncio.Event()
        result = {"proceed": False}

        async def up():
            while True:
                data = await self.cr.read(CHUNK)
                if not data:
                    done.set()
                    return
                self.uw.write(data)
                await self.uw.drain()

        async def down():
            seen = b""
            while True:
                data = await self.ur.read(CHUNK)
                if not data:
                    done.set()
                    return
                seen += data
                m = PROCEED.search(seen)
                if m:
                    # No ClientHello may land in the plaintext reader's buffer.
                    self.cw.transport.pause_reading()
                    self.cw.write(data[:len(data) - (len(seen) - m.end())])
                    await self.cw.drain()
                    result["proceed"] = True
                    done.set()
                    return
                self.cw.write(data)
                await self.cw.drain()

        tasks = [asyncio.create_task(up()), asyncio.create_task(down())]
        await done.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return result["proceed"]

    async def starttls(self):
        server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ctx.load_cert_chain(self.s.cert, self.s.key)
        client_ctx = ssl.create_default_context(cafile=self.s.ca)
        client_ctx.check_hostname = False
        await asyncio.gather(self.cw.start_tls(server_ctx), self.uw.start_tls(client_ctx))
        self.log("TLS up on both sides")

    async def relay_tls(self):
        counter = MessageCounter()
        limit = int(self.s.arg)
        done = asyncio.Event()

        async def up():
            try:
                while True:
                    data = await self.cr.read(CHUNK)
                    if not data:
                        self.log("client closed")
                        break
                    ends = counter.feed(data)
                    if counter.count >= limit:
                        # Forward exactly up to the end of the last allowed message.
                        cut = ends[len(ends) - (counter.count - limit) - 1]
                        self.uw.write(data[:cut])
                        await self.uw.drain()
                        self.log("relayed %d message(s); resetting the client" % limit)
                        reset_writer(self.cw)
                        break
                    self.uw.write(data)
                    await self.uw.drain()
            finally:
                done.set()

        async def down():
            try:
                while True:
                    data = await self.ur.read(CHUNK)
                    if not data:
                        self.log("server closed")
                        break
                    self.cw.write(data)
                    await self.cw.drain()
            finally:
                done.set()

        tasks = [asyncio.create_task(up()), asyncio.create_task(down())]
        await done.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)


class HttpRefuse(Connection):
    """One HTTPS connection: reads a request, refuses it and closes."""

    def __init__(self, server, reader, writer):
        super().__init__(server, reader, writer)
        self.r, self.w = reader, writer

    async def run(self):
        self.log("accepted")
        try:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.s.cert, self.s.key)
            await self.w.start_tls(ctx)
            await self.request()
        except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError) as e:
            self.log("ended: %s" % (e or type(e).__name__))
        finally:
            close_writer(self.w)
            self.log("closed")

    async def request(self):
        # The stream's limit (64 KiB) bounds the head.
        head = await self.r.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        refuse = method == "PUT"
        status = int(self.s.arg) if refuse else 404
        expect = headers.get("expect", "").lower() == "100-continue"
        # Without 100-continue the body is already on its way: read it all, so
        # that the answer is not lost in a reset.
        n = None if refuse and expect else await self.body(headers)
        self.log("%s %s -> %d; body %s; content-type %s; content-length %s; authorization %s" % (
            method, target, status, "not read" if n is None else "%d bytes" % n,
            headers.get("content-type", "-"), headers.get("content-length", "-"),
            headers.get("authorization", "-")))
        text = ("%d %s from the test host\n" % (status, http.HTTPStatus(status).phrase)).encode()
        self.w.write(b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n%s"
                     % (status, http.HTTPStatus(status).phrase.encode(), len(text), text))
        await self.w.drain()
        if n is None:
            # The client may send the body anyway: take it for a while before closing.
            try:
                await asyncio.wait_for(self.discard(), 2)
            except asyncio.TimeoutError:
                pass

    async def body(self, headers):
        if "chunked" in headers.get("transfer-encoding", "").lower():
            n = 0
            while True:
                size = int((await self.r.readuntil(b"\r\n")).split(b";")[0], 16)
                if size == 0:
                    while (await self.r.readuntil(b"\r\n")) != b"\r\n":
                        pass
                    return n
                await self.r.readexactly(size + 2)
                n += size
        length = int(headers.get("content-length", "0"))
        left = length
        while left > 0:
            data = await self.r.read(min(CHUNK, left))
            if not data:
                raise asyncio.IncompleteReadError(b"", left)
            left -= len(data)
        return length

    async def discard(self):
        while await self.r.read(CHUNK):
            pass


class HttpStall(Connection):
    """One HTTPS connection: reads a request and never answers it."""

    async def run(self):
        self.log("accepted")
        started = time.monotonic()
        n = 0
        try:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.s.cert, self.s.key)
            await self.cw.start_tls(ctx)
            head = await self.cr.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            length = "-"
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = value.strip()
            self.log("%s %s stalled; content-length %s" % (method, target, length))
            # Neither 100-continue nor a status: the body is taken and ignored.
            while True:
                data = await self.cr.read(CHUNK)
                if not data:
                    break
                n += len(data)
            self.log("client closed after %.3f s; body %d bytes" % (time.monotonic() - started, n))
        except (ConnectionError, OSError, ssl.SSLError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError) as e:
            self.log("ended after %.3f s: %s" % (time.monotonic() - started,
                                                  e or type(e).__name__))
        finally:
            close_writer(self.cw)


class IdleRelay(Connection):
    """A plain relay that breaks a connection after ARG idle seconds (idlecut, idlehush)."""

    async def run(self):
        self.log("accepted")
        try:
            ur, uw = await asyncio.open_connection(*self.s.upstream)
        except OSError as e:
            self.log("upstream connection failed: %s" % e)
            close_writer(self.cw)
            return
        self.last = time.monotonic()
        self.hushed = False
        done = asyncio.Event()

        async def pump(reader, writer):
            try:
                while True:
                    data = await reader.read(CHUNK)
                    if not data:
                        break
                    if self.hushed:
                        continue
                    self.last = time.monotonic()
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            done.set()

        async def watch():
            while not self.hushed:
                await asyncio.sleep(0.05)
                if time.monotonic() - self.last < self.s.arg:
                    continue
                if self.s.kind == "idlecut":
                    self.log("idle for %gs: client reset" % self.s.arg)
                    reset_writer(self.cw)
                    close_writer(uw)
                    done.set()
                    return
                self.log("idle for %gs: hushed" % self.s.arg)
                self.hushed = True

        tasks = [asyncio.create_task(pump(self.cr, uw)), asyncio.create_task(pump(ur, self.cw)),
                 asyncio.create_task(watch())]
        await done.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        close_writer(self.cw)
        close_writer(uw)
        self.log("closed")


class SlowRelay(Connection):
    """A plain relay that holds each of the server's chunks ARG seconds (slow)."""

    async def run(self):
        self.log("accepted")
        try:
            ur, uw = await asyncio.open_connection(*self.s.upstream)
        except OSError as e:
            self.log("upstream connection failed: %s" % e)
            close_writer(self.cw)
            return
        loop = asyncio.get_running_loop()
        chunks = asyncio.Queue()
        done = asyncio.Event()

        async def up():
            try:
                while True:
                    data = await self.cr.read(CHUNK)
                    if not data:
                        break
                    uw.write(data)
                    await uw.drain()
            except (ConnectionError, OSError):
                pass
            done.set()

        async def down_read():
            try:
                while True:
                    data = await ur.read(CHUNK)
                    await chunks.put((loop.time() + self.s.arg, data))
                    if not data:
                        break
            except (ConnectionError, OSError):
                await chunks.put((loop.time(), b""))

        async def down_write():
            try:
                while True:
                    due, data = await chunks.get()
                    await asyncio.sleep(max(0.0, due - loop.time()))
                    if not data:
                        break
                    self.cw.write(data)
                    await self.cw.drain()
            except (ConnectionError, OSError):
                pass
            done.set()

        tasks = [asyncio.create_task(f()) for f in (up, down_read, down_write)]
        await done.wait()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        close_writer(self.cw)
        close_writer(uw)
        self.log("closed")


class Listener:
    def __init__(self, text, args, log):
        parts = text.split(",")
        if len(parts) not in (4, 5):
            raise SystemExit("bad listener %r: expected NAME,KIND,ADDRESS,PORT[,ARG]" % text)
        self.name, self.kind, self.address = parts[0], parts[1], parts[2]
        self.port = int(parts[3])
        self.arg = float(parts[4]) if len(parts) == 5 else None
        if self.kind in ("hold", "reset", "idlecut", "idlehush", "slow") and self.arg is None:
            raise SystemExit("%s: %s needs an argument" % (self.name, self.kind))
        if self.kind == "httprefuse" and (self.arg is None or not 400 <= self.arg < 600):
            raise SystemExit("%s: httprefuse needs an HTTP error status" % self.name)
        if self.kind == "reset" and self.arg < 1:
            raise SystemExit("%s: reset needs at least one message to relay" % self.name)
        self.upstream = host_port(args.upstream)
        self.cert, self.key, self.ca = args.cert, args.key, args.ca
        self.log = log
        self.keep = []             # sockets that must stay open

    async def start(self):
        loop = asyncio.get_running_loop()
        kind = self.kind
        if kind in ("relay", "tlsclose", "tlsstall", "hold"):
            await asyncio.start_server(lambda r, w: Relay(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind == "reset":
            await asyncio.start_server(lambda r, w: ResetRelay(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind in ("idlecut", "idlehush"):
            await asyncio.start_server(lambda r, w: IdleRelay(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind == "slow":
            await asyncio.start_server(lambda r, w: SlowRelay(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind == "httprefuse":
            await asyncio.start_server(lambda r, w: HttpRefuse(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind == "httpstall":
            await asyncio.start_server(lambda r, w: HttpStall(self, r, w).run(),
                                       self.address, self.port, reuse_address=True)
        elif kind == "silent":
            await asyncio.start_server(self.silent, self.address, self.port,
                                       reuse_address=True)
        elif kind == "dropsyn":
            await self.start_dropsyn()
        elif kind == "silentdns":
            await loop.create_datagram_endpoint(lambda: SilentDatagram(self),
                                                local_addr=(self.address, self.port))
            await asyncio.start_server(self.silent, self.address, self.port,
                                       reuse_address=True)
        else:
            raise SystemExit("%s: unknown kind %r" % (self.name, kind))
        self.log(self.name, "-", "%s listening on %s:%d" % (kind, self.address, self.port))

    async def silent(self, reader, writer):
        peer = writer.get_extra_info("peername")
        peer = "%s:%s" % (peer[0], peer[1]) if peer else "?"
        self.log(self.name, peer, "accepted; never answering")
        n = 0
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                n += len(data)
        except (ConnectionError, OSError):
            pass
        self.log(self.name, peer, "client closed after sending %d bytes" % n)
        close_writer(writer)

    async def start_dropsyn(self):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.address, self.port))
        sock.listen(0)             # never accepted: the queue fills and stays full
        self.keep.append(sock)
        # Fill the accept queue until a connect no longer completes.
        for _ in range(8):
            probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            probe.setblocking(False)
            try:
                await asyncio.wait_for(loop.sock_connect(probe, (self.address, self.port)), 0.1)
            except asyncio.TimeoutError:
                probe.close()
                self.log(self.name, "-", "SYNs dropped after %d queued connection(s)"
                         % (len(self.keep) - 1))
                return
            self.keep.append(probe)
        raise SystemExit("%s: connections still complete after filling the queue" % self.name)


class SilentDatagram(asyncio.DatagramProtocol):
    def __init__(self, listener):
        self.listener = listener

    def datagram_received(self, data, addr):
        self.listener.log(self.listener.name, "%s:%s" % addr[:2],
                          "query of %d bytes, not answered" % len(data))


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", default="127.0.0.1:5222", help="host:port of the server")
    # Read at each connection: they need not exist yet when the server starts.
    parser.add_argument("--cert", help="certificate the reset proxy and the HTTPS servers show the client")
    parser.add_argument("--key", help="its key")
    parser.add_argument("--ca", help="CA file to check the upstream's certificate with")
    parser.add_argument("--log", help="event log (default: stderr)")
    parser.add_argument("--ready", help="file to write READY to once every listener is bound")
    parser.add_argument("listeners", nargs="+", metavar="NAME,KIND,ADDRESS,PORT[,ARG]")
    args = parser.parse_args()
    log = Log(args.log)
    listeners = [Listener(text, args, log) for text in args.listeners]
    await asyncio.gather(*(listener.start() for listener in listeners))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("READY %d\n" % os.getpid())
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
