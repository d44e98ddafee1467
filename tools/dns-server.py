#!/usr/bin/python3
"""A scripted DNS server for Parley's test host: hostile and odd replies on purpose.

It answers on UDP and TCP port 53 of --address (and UDP of --second, a second
nameserver), playing a scenario chosen by the first label under --zone of the
queried name. For the SRV query of _xmpp-client._tcp.<scenario>.<zone>:

  good        xmpp.<zone>:5222 (the real server)
  mixedcase   the same, with the question's name in another case
  wrongport   first a reply pointing to forged.<zone> from another source port, then good
  wrongaddr   the same, from --spoof (another loopback address), port 53
  wrongid     the same, from the right address and port but with another ID
  wrongname   the same, our ID but the question's name changed
  wrongtype   the same, our ID but the question's type changed (A)
  wrongclass  the same, our ID but the question's class changed (CH)
  tc          over UDP the truncation bit (and a forged record); over TCP good
  ancount     an answer count of 65535 with one forged record
  partial     an answer count of 2, the second record cut short
  big         a 4200-byte datagram of forged records
  port0       forged.<zone> on port 0 first, then xmpp.<zone>:5222
  dot         the one target "." on port 0: no service here
  servfail    SERVFAIL;  refused: REFUSED
  empty       no records;  txt: one TXT record, no SRV record
  loop        one record whose target name is a compression pointer to itself
  notreply    first a query (QR clear) with a forged record, then good
  twoq        first a reply of two questions with a forged record, then good
  short       first 3 bytes of a reply, then good
  cutq        first a reply cut short inside the question, then good
  formerr     to a query with EDNS: FORMERR, the question repeated; without: good
  formerrnoq  the same, the FORMERR without the question (an old server's)
  nextns      ancount's reply from --address; good from --second, 0.2 s later
  many        80 targets t01..t80.many.<zone> (over TCP: UDP gets the truncation bit)
  flood       over TCP (UDP gets the truncation bit), 3,200 targets on port 5222 under
              flood.<zone>, whose address queries get no answer: first 3,184 at
              priority 10 naming h000..h249.flood.<zone> in turn, then p00..p15 at
              priority 0 (weights 1 to 16), which an RFC 2782 order tries first
  floodnx     the same answer under floodnx.<zone>, whose names get NXDOMAIN at once

For _xmpps-client._tcp.<scenario>.<zone> (Direct TLS) it answers NXDOMAIN, except:

  xmppsdrop   never answered (the _xmpp-client question gets good's answer)
  dtfirst     xmpp.<zone>:5223 at priority 0; _xmpp-client has forged.<zone>:5222 at
              the same priority
  dtlast      forged.<zone>:5222 at priority 10; _xmpp-client gets good's answer
              (priority 0)

Replies other than these go out 0.05 s after the forged one. Addresses:
xmpp.<zone> is --xmpp (A), forged.<zone> is --spoof (A), where a TCP listener on
port 5222 logs every connection ("forged target connected") and closes it. AAAA
queries get an empty answer; many.<zone>, flood.<zone> and the names under them
get no answer at all; anything else NXDOMAIN. One line per event goes to --log, as
the fault servers' ("<seconds> dns <client> <what>"). Runs until SIGTERM or SIGINT.
"""

import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

T_A, T_TXT, T_SRV, T_AAAA, T_OPT = 1, 16, 33, 28, 41
C_IN, C_CH = 1, 3
SPOOF_DELAY = 0.05
# flood's answer: this many records, the last FLOOD_FIRST of them at priority 0, the
# others naming FLOOD_NAMES hosts in turn. 3,200 records fill one TCP reply (64 KiB).
FLOOD_RECORDS, FLOOD_FIRST, FLOOD_NAMES = 3200, 16, 250
# The scenarios whose names' address queries are never answered.
SILENT_NAMES = ("many", "flood")


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1, encoding="utf-8") if path else sys.stderr
        self.t0 = time.monotonic()
        self.lock = threading.Lock()

    def __call__(self, peer, text):
        with self.lock:
            self.out.write("%.3f dns %s %s\n" % (time.monotonic() - self.t0, peer, text))


def encode_name(name):
    out = b""
    for label in filter(None, name.rstrip(".").split(".")):
        out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def parse_query(data):
    """(id, flags, name, qtype, qclass, has_opt) of a query, or None."""
    if len(data) < 12:
        return None
    qid, flags, qd, _, _, ar = struct.unpack(">HHHHHH", data[:12])
    if qd != 1:
        return None
    labels, p = [], 12
    while p < len(data) and data[p]:
        n = data[p]
        labels.append(data[p + 1:p + 1 + n].decode("ascii", "replace"))
        p += 1 + n
    p += 1
    if p + 4 > len(data):
        return None
    qtype, qclass = struct.unpack(">HH", data[p:p + 4])
    return qid, flags, ".".join(labels), qtype, qclass, ar > 0


def srv_rr(priority, weight, port, target):
    rdata = struct.pack(">HHH", priority, weight, port) + encode_name(target)
    # The owner is the question's name (offset 12).
    return b"\xc0\x0c" + struct.pack(">HHIH", T_SRV, C_IN, 60, len(rdata)) + rdata


def a_rr(address):
    return b"\xc0\x0c" + struct.pack(">HHIH", T_A, C_IN, 60, 4) + socket.inet_aton(address)


def message(qid, qflags, name, qtype, qclass, answers=(), rcode=0, tc=False, ancount=None):
    flags = 0x8000 | (qflags & 0x0100) | 0x0400 | 0x0080 | rcode  # QR, RD as asked, AA, RA
    if tc:
        flags |= 0x0200
    body = b"".join(answers)
    count = len(answers) if ancount is None else ancount
    return (struct.pack(">HHHHHH", qid, flags, 1, count, 0, 0) +
            encode_name(name) + struct.pack(">HH", qtype, qclass) + body)


def flood_answer(qname):
    """flood's records for the question `qname`, their targets compressed (RFC 1035
    4.1.4) to fit one TCP reply: a new name is its first label and a pointer to
    "<scenario>.<zone>" in the question, a name seen before a pointer to it."""
    # The question's name starts at offset 12; "<scenario>.<zone>" after its first
    # two labels, "_xmpp-client._tcp".
    suffix = 12 + len(encode_name(".".join(qname.split(".")[:2]))) - 1
    offset = 12 + len(encode_name(qname)) + 4  # where the first record starts
    written, out = {}, []
    def rr(priority, weight, label):
        nonlocal offset
        if label in written:
            target = struct.pack(">H", 0xC000 | written[label])
        else:
            written[label] = offset + 18  # after the owner, fixed fields and SRV's three
            target = (bytes([len(label)]) + label.encode("ascii") +
                      struct.pack(">H", 0xC000 | suffix))
        rdata = struct.pack(">HHH", priority, weight, 5222) + target
        record = b"\xc0\x0c" + struct.pack(">HHIH", T_SRV, C_IN, 60, len(rdata)) + rdata
        offset += len(record)
        out.append(record)
    for i in range(FLOOD_RECORDS - FLOOD_FIRST):
        rr(10, 1 + i % 7, "h%03d" % (i % FLOOD_NAMES))
    for i in range(FLOOD_FIRST):
        rr(0, 1 + i, "p%02d" % i)
    assert offset <= 65535, offset
    return out


class Server:
    def __init__(self, args):
        self.args = args
        self.zone = args.zone.lower()
        self.log = Log(args.log)
        self.good = srv_rr(0, 0, 5222, "xmpp." + self.zone)
        self.forged = srv_rr(0, 0, 5222, "forged." + self.zone)
        self.socks = []

    def tls_scenario(self, name):
        """The scenario label of a Direct TLS question's name, or None."""
        name = name.lower()
        suffix = "." + self.zone
        if not name.startswith("_xmpps-client._tcp.") or not name.endswith(suffix):
            return None
        return name[len("_xmpps-client._tcp."):-len(suffix)]

    def tls_reply(self, send, q, what, peer):
        """Answers a Direct TLS question; False when its scenario has none of its own."""
        qid, qflags, name, qtype, qclass, _ = q
        label = self.tls_scenario(name)
        records = {
            "dtfirst": [srv_rr(0, 0, 5223, "xmpp." + self.zone)],
            "dtlast": [srv_rr(10, 0, 5222, "forged." + self.zone)],
        }
        if label == "xmppsdrop":
            self.log(peer, "%s: %s, not answered" % (what, label))
        elif label in records:
            self.log(peer, "%s: %s" % (what, label))
            send(message(qid, qflags, name, qtype, qclass, records[label]))
        else:
            return False
        return True

    def scenario(self, name):
        """The scenario label of an SRV question's name, or None."""
        name = name.lower()
        suffix = "." + self.zone
        if not name.startswith("_xmpp-client._tcp.") or not name.endswith(suffix):
            return None
        return name[len("_xmpp-client._tcp."):-len(suffix)]

    # -- UDP ------------------------------------------------------------------
    def udp_reply(self, sock, local, data, addr):
        peer = "%s:%d" % addr
        q = parse_query(data)
        if q is None:
            self.log(peer, "unreadable query of %d bytes" % len(data))
            return
        qid, qflags, name, qtype, qclass, has_opt = q
        label = self.scenario(name) if qtype == T_SRV else None
        what = "%s %s%s" % ({T_A: "A", T_AAAA: "AAAA", T_SRV: "SRV"}.get(qtype, qtype), name,
                           " +edns" if has_opt else "")
        send = lambda msg, via=sock: via.sendto(msg, addr)
        later = lambda msg, via=sock: threading.Timer(SPOOF_DELAY, send, (msg, via)).start()
        good = message(qid, qflags, name, qtype, qclass, [self.good])
        forged = message(qid, qflags, name, qtype, qclass, [self.forged])
        if qtype != T_SRV:
            self.address_reply(send, q, what, peer)
            return
        if self.tls_reply(send, q, what, peer):
            return
        if label is None:
            self.log(peer, "%s: NXDOMAIN" % what)
            send(message(qid, qflags, name, qtype, qclass, rcode=3))
            return
        self.log(peer, "%s: %s (%s)" % (what, label, local))
        if label in ("good", "xmppsdrop", "dtlast"):
            send(good)
        elif label == "dtfirst":
            send(forged)
        elif label == "mixedcase":
            send(message(qid, qflags, name.upper(), qtype, qclass, [self.good]))
        elif label == "wrongport":
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind((self.args.address, 0))
            send(forged, other)
            other.close()
            later(good)
        elif label == "wrongaddr":
            send(forged, self.spoof_udp)
            later(good)
        elif label == "wrongid":
            send(message((qid + 1) & 0xFFFF, qflags, name, qtype, qclass, [self.forged]))
            later(good)
        elif label == "wrongname":
            send(message(qid, qflags, "_xmpp-client._tcp.other." + self.zone, qtype, qclass,
                         [self.forged]))
            later(good)
        elif label == "wrongtype":
            send(message(qid, qflags, name, T_A, qclass, [self.forged]))
            later(good)
        elif label == "wrongclass":
            send(message(qid, qflags, name, qtype, C_CH, [self.forged]))
            later(good)
        elif label in ("tc", "many", "flood", "floodnx"):
            send(message(qid, qflags, name, qtype, qclass,
                         [self.forged] if label == "tc" else [], tc=True))
        elif label == "ancount" or (label == "nextns" and local == self.args.address):
            send(message(qid, qflags, name, qtype, qclass, [self.forged], ancount=65535))
        elif label == "nextns":
            threading.Timer(0.2, send, (good,)).start()
        elif label == "partial":
            msg = message(qid, qflags, name, qtype, qclass, [self.forged, self.forged])
            send(msg[:-9])
        elif label == "big":
            rrs = [self.forged]
            while len(message(qid, qflags, name, qtype, qclass, rrs)) < 4200 - len(self.forged):
                rrs.append(self.forged)
            msg = message(qid, qflags, name, qtype, qclass, rrs)
            send(msg + b"\0" * (4200 - len(msg)))
        elif label in ("servfail", "refused"):
            send(message(qid, qflags, name, qtype, qclass, rcode=2 if label == "servfail" else 5))
        elif label in ("empty", "txt"):
            txt = b"\xc0\x0c" + struct.pack(">HHIH", T_TXT, C_IN, 60, 4) + b"\x03abc"
            send(message(qid, qflags, name, qtype, qclass, [txt] if label == "txt" else []))
        elif label == "loop":
            # The target starts at the record's offset + 18 and points there.
            start = 12 + len(encode_name(name)) + 4 + 18
            rdata = struct.pack(">HHH", 0, 0, 5222) + struct.pack(">H", 0xC000 | start)
            rr = b"\xc0\x0c" + struct.pack(">HHIH", T_SRV, C_IN, 60, len(rdata)) + rdata
            send(message(qid, qflags, name, qtype, qclass, [rr]))
        elif label == "notreply":
            send(bytes([forged[0], forged[1], forged[2] & 0x7F]) + forged[3:])
            later(good)
        elif label == "twoq":
            question = encode_name(name) + struct.pack(">HH", qtype, qclass)
            send(forged[:4] + struct.pack(">H", 2) + forged[6:12] + question + forged[12:])
            later(good)
        elif label in ("short", "cutq"):
            send(forged[:3] if label == "short" else forged[:12 + len(encode_name(name)) - 3])
            later(good)
        elif label in ("formerr", "formerrnoq"):
            if not has_opt:
                send(good)
            elif label == "formerr":
                send(message(qid, qflags, name, qtype, qclass, rcode=1))
            else:
                send(struct.pack(">HHHHHH", qid, 0x8000 | (qflags & 0x0100) | 1, 0, 0, 0, 0))
        elif label == "dot":
            send(message(qid, qflags, name, qtype, qclass, [srv_rr(0, 0, 0, ".")]))
        elif label == "port0":
            send(message(qid, qflags, name, qtype, qclass,
                         [srv_rr(0, 0, 0, "forged." + self.zone),
                          srv_rr(10, 0, 5222, "xmpp." + self.zone)]))
        else:
            self.log(peer, "%s: unknown scenario, NXDOMAIN" % what)
            send(message(qid, qflags, name, qtype, qclass, rcode=3))

    def address_reply(self, send, q, what, peer):
        qid, qflags, name, qtype, qclass, _ = q
        lname = name.lower()
        for label in SILENT_NAMES:
            if lname.endswith(".%s.%s" % (label, self.zone)) or lname == label + "." + self.zone:
                self.log(peer, "%s: not answered" % what)
                return
        hosts = {"xmpp." + self.zone: self.args.xmpp, "forged." + self.zone: self.args.spoof}
        if lname in hosts:
            answers = [a_rr(hosts[lname])] if qtype == T_A else []
            self.log(peer, "%s: %s" % (what, hosts[lname] if answers else "no records"))
            send(message(qid, qflags, name, qtype, qclass, answers))
            return
        self.log(peer, "%s: NXDOMAIN" % what)
        send(message(qid, qflags, name, qtype, qclass, rcode=3))

    # -- TCP ------------------------------------------------------------------
    def tcp_client(self, conn, peer):
        try:
            conn.settimeout(5)
            head = conn.recv(2, socket.MSG_WAITALL)
            if len(head) < 2:
                return
            data = conn.recv(struct.unpack(">H", head)[0], socket.MSG_WAITALL)
            q = parse_query(data)
            if q is None:
                self.log(peer, "tcp: unreadable query")
                return
            qid, qflags, name, qtype, qclass, has_opt = q
            label = self.scenario(name) if qtype == T_SRV else None
            self.log(peer, "tcp SRV %s: %s" % (name, label))
            if label == "many":
                answers = [srv_rr(0, 0, 5222, "t%02d.many.%s" % (i, self.zone))
                           for i in range(1, 81)]
            elif label in ("flood", "floodnx"):
                answers = flood_answer(name)
            elif label is not None:
                answers = [self.good]
            else:
                answers = []
            msg = message(qid, qflags, name, qtype, qclass, answers,
                          rcode=0 if answers else 3)
            conn.sendall(struct.pack(">H", len(msg)) + msg)
        except OSError as e:
            self.log(peer, "tcp: %s" % e)
        finally:
            conn.close()

    def forged_client(self, conn, peer):
        self.log(peer, "forged target connected")
        conn.close()

    # -------------------------------------------------------------------------
    def bind_udp(self, address, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        return s

    def bind_tcp(self, address, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(16)
        return s

    def run(self, stop):
        a = self.args
        udp = {self.bind_udp(a.address, 53): a.address, self.bind_udp(a.second, 53): a.second}
        # Port 53 of the spoofing address: sends only, so it looks like a nameserver.
        self.spoof_udp = self.bind_udp(a.spoof, 53)
        tcp = {self.bind_tcp(a.address, 53): self.tcp_client,
               self.bind_tcp(a.spoof, 5222): self.forged_client}
        self.log("-", "listening on %s and %s (UDP), %s (TCP), forged target %s:5222"
                 % (a.address, a.second, a.address, a.spoof))
        if a.ready:
            with open(a.ready, "w") as f:
                f.write("READY %d\n" % os.getpid())
        socks = list(udp) + list(tcp) + [stop]
        while True:
            readable, _, _ = select.select(socks, [], [])
            for s in readable:
                if s is stop:
                    return
                if s in udp:
                    data, addr = s.recvfrom(65535)
                    try:
                        self.udp_reply(s, udp[s], data, addr)
                    except Exception as e:  # one bad query must not end the server
                        self.log("%s:%d" % addr, "error: %r" % e)
                else:
                    conn, peer = s.accept()
                    threading.Thread(target=tcp[s], args=(conn, "%s:%d" % peer),
                                     daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the nameserver's address")
    parser.add_argument("--second", required=True, help="a second nameserver's address (UDP)")
    parser.add_argument("--spoof", required=True, help="address of forged replies and target")
    parser.add_argument("--xmpp", default="127.0.0.1", help="address of xmpp.<zone>")
    parser.add_argument("--zone", default="dns.test")
    parser.add_argument("--log", help="event log (default: stderr)")
    parser.add_argument("--ready", help="file to write READY to once listening")
    args = parser.parse_args()
    r, w = os.pipe()
    stop = os.fdopen(r, "rb", buffering=0)
    signal.signal(signal.SIGTERM, lambda *_: os.write(w, b"x"))
    signal.signal(signal.SIGINT, lambda *_: os.write(w, b"x"))
    Server(args).run(stop)


if __name__ == "__main__":
    main()
