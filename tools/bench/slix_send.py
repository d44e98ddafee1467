#!/usr/bin/python3
"""One-shot sender on slixmpp: log in, send every line of FILE as a chat
message, disconnect once the send queue has drained, exit.

Usage: slix_send.py JID TO FILE   (password in $BENCH_PASSWORD, optional CA
file in $BENCH_CA_FILE; $BENCH_SERVER=host:port connects there instead of the
domain's server, with TLS from the first byte when $BENCH_DIRECT_TLS=1)"""
import asyncio
import logging
import os
import sys

import slixmpp


class OneShot(slixmpp.ClientXMPP):
    def __init__(self, jid, password, to, texts):
        super().__init__(jid, password)
        self.to = to
        self.texts = texts
        self.ok = False
        self.add_event_handler("session_start", self.start)
        self.add_event_handler("failed_auth", lambda _: self.disconnect())

    async def start(self, _event):
        for text in self.texts:
            self.send_message(mto=self.to, mbody=text, mtype="chat")
        self.ok = True
        # wait= lets the queued stanzas go out before the stream closes
        self.disconnect(wait=30)


def main():
    if len(sys.argv) != 4 or "BENCH_PASSWORD" not in os.environ:
        sys.exit("usage: BENCH_PASSWORD=... slix_send.py JID TO FILE")
    jid, to, path = sys.argv[1:]
    with open(path, encoding="utf-8") as f:
        texts = f.read().split("\n")
    if texts and texts[-1] == "":
        texts.pop()
    logging.basicConfig(level=logging.ERROR)
    xmpp = OneShot(jid, os.environ["BENCH_PASSWORD"], to, texts)
    ca = os.environ.get("BENCH_CA_FILE")
    if ca:
        xmpp.ca_certs = ca
    server = os.environ.get("BENCH_SERVER")
    if server:
        host, _, port = server.rpartition(":")
        xmpp.connect((host, int(port)),
                     use_ssl=os.environ.get("BENCH_DIRECT_TLS") == "1")
    else:
        xmpp.connect()
    # connection closes after the disconnect above (or on failure)
    asyncio.get_event_loop().run_until_complete(xmpp.disconnected)
    sys.exit(0 if xmpp.ok else 1)


if __name__ == "__main__":
    main()
