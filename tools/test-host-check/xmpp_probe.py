#!/usr/bin/python3
"""What a server answers an ordinary client (slixmpp), for the test host's checks.

Logs in as --jid (over Direct TLS with --direct-tls, to --server), does one thing and
prints one JSON line:
  --join ROOM [--nick N] [--room-password P]: {"joined", "codes" (the status codes of
      our own presence), "error" (the condition of a refused join)}; a room the join
      created is left locked as it is (not configured);
  --bounce JID: sends JID a chat message and waits 3 s for an error back:
      {"error" (its condition, or null), "type"};
  --burst BYTES: sends itself BYTES of chat messages (10 kB each) at once, then pings
      the server: {"burst", "seconds"} (from the first send to the pong, which the
      server sends once it has read them all: how fast it reads a client);
  none of these: {"online": true, "direct_tls"} once logged in.
Exits 1 when it could not log in (why, on stderr).
"""

import argparse
import asyncio
import json
import logging
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tests", "testthat", "fixtures"))
import receiver  # noqa: E402  (before slixmpp: it quiets slixmpp's import warning)
from slixmpp.exceptions import PresenceError  # noqa: E402


class Probe(receiver.Client):
    def __init__(self, args):
        # Direct TLS offers no STARTTLS: the stream is encrypted from the start.
        super().__init__(args.jid, args.password, plaintext_ok=args.direct_tls)
        self.args = args
        self.result = None
        self.register_plugin("xep_0045")
        self.errors = asyncio.get_event_loop().create_future()
        self.add_event_handler("message_error", self._message_error)
        # Prosody refuses a join with an error presence that has no MUC element,
        # which join_muc_wait does not take for an answer.
        self.join_errors = asyncio.get_event_loop().create_future()
        self.add_event_handler("presence_error", self._presence_error)

    def _presence_error(self, presence):
        if (self.args.join and presence["from"].bare == self.args.join
                and not self.join_errors.done()):
            self.join_errors.set_result(presence["error"]["condition"])

    def _message_error(self, msg):
        if not self.errors.done():
            self.errors.set_result({"error": msg["error"]["condition"] or None,
                                    "type": msg["error"]["type"] or None})

    async def on_online(self):
        a = self.args
        if a.join:
            self.result = {"joined": False, "codes": [], "error": None}
            join = asyncio.ensure_future(self.plugin["xep_0045"].join_muc_wait(
                a.join, a.nick, password=a.room_password, maxstanzas=0, timeout=5))
            await asyncio.wait([join, self.join_errors], return_when=asyncio.FIRST_COMPLETED)
            if self.join_errors.done() and not join.done():
                join.cancel()
                self.result["error"] = self.join_errors.result()
            else:
                try:
                    presence, _, _, _ = join.result()
                    self.result["joined"] = True
                    self.result["codes"] = sorted(int(s) for s in presence["muc"]["status_codes"])
                except PresenceError as e:
                    self.result["error"] = e.presence["error"]["condition"]
                except asyncio.TimeoutError:
                    self.result["error"] = "timeout"
        elif a.burst:
            self.register_plugin("xep_0199")
            chunk = 10000
            started = time.monotonic()
            for i in range(0, a.burst, chunk):
                self.make_message(mto=self.boundjid, mbody="x" * min(chunk, a.burst - i),
                                  mtype="chat").send()
            await self.plugin["xep_0199"].send_ping(self.boundjid.domain, timeout=120)
            self.result = {"burst": a.burst, "seconds": round(time.monotonic() - started, 3)}
        elif a.bounce:
            self.make_message(mto=a.bounce, mbody="probe", mtype="chat").send()
            try:
                self.result = await asyncio.wait_for(self.errors, 3)
            except asyncio.TimeoutError:
                self.result = {"error": None, "type": None}
        else:
            self.result = {"online": True, "direct_tls": a.direct_tls}
        self.finish()


async def run(client, args):
    if args.direct_tls:
        client.connect(address=args.server, use_ssl=True)
    else:
        client.connect(address=args.server, force_starttls=True)
    try:
        code = await asyncio.wait_for(client.finished, args.login_timeout + 10 + (120 if args.burst else 0))
    except asyncio.TimeoutError:
        client.fail("no answer")
        code = 1
    if client.failure:
        print("xmpp_probe.py: %s: %s" % (args.jid, client.failure), file=sys.stderr)
    if client.transport is not None:
        client.disconnect(wait=1.0)
        try:
            await asyncio.wait_for(client.disconnected, 2.0)
        except Exception:
            pass
    return code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    receiver.common_args(parser)
    parser.add_argument("--direct-tls", action="store_true")
    parser.add_argument("--join", metavar="ROOM")
    parser.add_argument("--nick", default="probe")
    parser.add_argument("--room-password", default="")
    parser.add_argument("--bounce", metavar="JID")
    parser.add_argument("--burst", type=int, metavar="BYTES")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.debug else logging.ERROR,
                        format="%(levelname)s %(name)s %(message)s")
    if args.direct_tls and args.server is None:
        parser.error("--direct-tls needs --server")
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = Probe(args)
    code = loop.run_until_complete(run(client, args))
    # Let slixmpp's own tasks end quietly instead of being destroyed pending.
    pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
    for task in pending:
        task.cancel()
    loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
    loop.close()
    if code == 0:
        print(json.dumps(client.result))
    sys.exit(code)


if __name__ == "__main__":
    main()
