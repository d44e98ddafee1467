#!/usr/bin/python3
"""A scripted HTTP File Upload service (XEP-0363) for Parley's test host: an external
component (XEP-0114, slixmpp) whose slots carry their secret in the PUT URL, where
Prosody's own service carries it in a header.

It answers disco#info (the upload feature and its max-file-size form), disco#items
(none) and slot requests. Slot n for a file NAME:

  put  https://HOST/n/NAME?token=TOKEN&slot=n, or https://parley:TOKEN@HOST/n/NAME
       when NAME starts with "userinfo"
  get  https://HOST/n/NAME (no secret: it is sent to the recipient)

A request larger than --limit is refused with not-acceptable. With --announce-file,
disco#info states that file's text, as it is at each request, as its max-file-size
(whatever it is: a test may make it negative, huge or junk); without the file, --limit. Each slot is logged
to --log as "slot n NAME SIZE". Writes READY to --ready once the component is
connected; runs until SIGTERM or SIGINT.
"""

import argparse
import asyncio
import logging
import signal
import sys
import time
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

# Before slixmpp is imported: it warns at import time about its stringprep.
logging.getLogger("slixmpp.stringprep").setLevel(logging.ERROR)

from slixmpp.componentxmpp import ComponentXMPP  # noqa: E402
from slixmpp.xmlstream import ET  # noqa: E402
from slixmpp.xmlstream.handler import Callback  # noqa: E402
from slixmpp.xmlstream.matcher import MatchXPath  # noqa: E402

NS = "jabber:component:accept"
INFO = "http://jabber.org/protocol/disco#info"
ITEMS = "http://jabber.org/protocol/disco#items"
UPLOAD = "urn:xmpp:http:upload:0"


class Service(ComponentXMPP):
    def __init__(self, args):
        host, _, port = args.server.rpartition(":")
        super().__init__(args.jid, args.secret, host, int(port))
        self.args = args
        self.serial = 0
        self.t0 = time.monotonic()
        self.out = open(args.log, "a", buffering=1, encoding="utf-8") if args.log else sys.stderr
        for ns, handler in ((INFO, self.on_info), (ITEMS, self.on_items)):
            self.register_handler(Callback(
                ns, MatchXPath("{%s}iq/{%s}query" % (NS, ns)), handler))
        self.register_handler(Callback(
            "slot", MatchXPath("{%s}iq/{%s}request" % (NS, UPLOAD)), self.on_request))
        self.add_event_handler("session_start", self.on_start)

    def log(self, text):
        self.out.write("%.3f %s - %s\n" % (time.monotonic() - self.t0, self.args.name, text))

    def on_start(self, _):
        self.log("connected as %s" % self.boundjid.full)
        if self.args.ready:
            with open(self.args.ready, "w") as f:
                f.write("READY\n")

    def answer(self, iq, xml):
        if iq["type"] != "get":
            return
        reply = iq.reply(clear=True)
        reply.append(ET.fromstring(xml))
        reply.send()

    def announced(self):
        """The max-file-size to state: the announce file's text, else --limit."""
        if self.args.announce_file:
            try:
                with open(self.args.announce_file, encoding="utf-8") as f:
                    return f.read().strip()
            except FileNotFoundError:
                pass
        return str(self.args.limit)

    def on_info(self, iq):
        self.answer(iq, (
            '<query xmlns="%s"><identity category="store" type="file" name="HTTP File Upload"/>'
            '<feature var="%s"/><x xmlns="jabber:x:data" type="result">'
            '<field var="FORM_TYPE" type="hidden"><value>%s</value></field>'
            '<field var="max-file-size"><value>%s</value></field></x></query>'
        ) % (INFO, UPLOAD, UPLOAD, escape(self.announced())))

    def on_items(self, iq):
        self.answer(iq, '<query xmlns="%s"/>' % ITEMS)

    def on_request(self, iq):
        request = iq.xml.find("{%s}request" % UPLOAD)
        name = request.get("filename", "")
        size = int(request.get("size", "0"))
        if size > self.args.limit:
            error = iq.reply(clear=True)
            error["type"] = "error"
            error.append(ET.fromstring(
                '<error xmlns="%s" type="modify"><not-acceptable '
                'xmlns="urn:ietf:params:xml:ns:xmpp-stanzas"/></error>' % NS))
            error.send()
            return
        self.serial += 1
        n = self.serial
        path = "/%d/%s" % (n, urllib.parse.quote(name))
        get = "https://%s%s" % (self.args.http_host, path)
        if name.startswith("userinfo"):
            put = "https://parley:%s@%s%s" % (self.args.token, self.args.http_host, path)
        else:
            put = "%s?token=%s&slot=%d" % (get, self.args.token, n)
        self.log("slot %d %s %d" % (n, name, size))
        self.answer(iq, '<slot xmlns="%s"><put url=%s/><get url=%s/></slot>' % (
            UPLOAD, quoteattr(put), quoteattr(get)))


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", default="component", help="name in the event log")
    parser.add_argument("--jid", required=True, help="the component's address")
    parser.add_argument("--secret", required=True, help="the component secret")
    parser.add_argument("--server", default="127.0.0.1:5347", help="host:port of the server")
    parser.add_argument("--http-host", required=True, help="host:port in the slots' URLs")
    parser.add_argument("--token", required=True, help="the secret the PUT URLs carry")
    parser.add_argument("--limit", type=int, required=True, help="largest file, bytes")
    parser.add_argument("--announce-file",
                        help="file whose text disco#info states as max-file-size, when it exists")
    parser.add_argument("--log", help="event log (default: stderr)")
    parser.add_argument("--ready", help="file to write READY to once connected")
    args = parser.parse_args()
    service = Service(args)
    service.connect()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    service.disconnect()


if __name__ == "__main__":
    asyncio.run(main())
