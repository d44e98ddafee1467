#!/usr/bin/env bash
# Runs a command inside a throwaway XMPP test host: a network namespace with only
# loopback, a resolver that knows only the test domains, and one Prosody serving a
# virtual host per server set-up. Everything is torn down when the command ends.
set -euo pipefail

self=$(readlink -f "${BASH_SOURCE[0]}")

usage() {
  cat <<'EOF'
Usage: tools/test-host.sh [options] [--] command [args...]

Runs command (as root) inside a private XMPP test host and removes the host afterwards.
The command gets PARLEY_TEST_* variables describing the host (see below).

Options:
  --only LIST   bring up only these set-ups (comma separated; see --list). Default: all.
  --list        list the set-ups and exit.
  --keep        keep the run's temp dir (certificates, configs, logs) and print its path.
  --check       check the host before running command: its resolver, listeners and
                logins, then, with independent clients, its receiving client, server
                set-ups, fault servers and upload services (tools/test-host-check).
                With no command, only check; exits non-zero when a check failed.
  -v, --verbose say what is being set up, with timings.
  -h, --help    this help.

Environment given to command:
  PARLEY_TEST_HOST=1, one PARLEY_TEST_*_DOMAIN per set-up, PARLEY_TEST_SENDER_PASSWORD,
  PARLEY_TEST_RECEIVER_PASSWORD, PARLEY_TEST_OTHER_PASSWORD, PARLEY_TEST_PHONE_PASSWORD
  (the encrypted messages' receiving account), PARLEY_TEST_HOSTILE_PASSWORD (an account
  whose published keys the tests make malformed), PARLEY_TEST_DESK_PASSWORD (the
  terminal client of tools/profanity-check.sh), PARLEY_TEST_CA_FILE,
  SSL_CERT_FILE (SSL_CERT_DIR is an empty directory: only the test CA is trusted),
  PARLEY_TEST_SERVER_LOG, PARLEY_TEST_DATA_DIR (Prosody's storage), PARLEY_TEST_PYTHON.
  HTTP File Upload: PARLEY_TEST_UPLOAD_SERVICE (localhost's service, HTTPS only),
  PARLEY_TEST_UPLOAD_LIMIT (its largest file, bytes; refuse.test's is the same;
  262144 unless PARLEY_TEST_UPLOAD_LIMIT_BYTES is set when this script starts),
  PARLEY_TEST_NOUPLOAD_DOMAIN (no service), PARLEY_TEST_REFUSE_DOMAIN and
  PARLEY_TEST_REFUSE_SERVICE (slots whose PUT gets PARLEY_TEST_REFUSE_STATUS, logged
  in PARLEY_TEST_FAULT_LOG), PARLEY_TEST_STALL_DOMAIN and PARLEY_TEST_STALL_SERVICE
  (slots whose PUT is read and never answered), PARLEY_TEST_TOKEN_DOMAIN and
  PARLEY_TEST_TOKEN_SERVICE (a scripted service whose PUT URLs carry
  PARLEY_TEST_TOKEN_SECRET, as ?token= or as user:password@; the PUTs get
  PARLEY_TEST_REFUSE_STATUS and are logged; while the file PARLEY_TEST_TOKEN_ANNOUNCE_FILE
  exists, its text is the max-file-size the service states, as given).
  Direct TLS: PARLEY_TEST_DIRECT_TLS_PORT (Prosody's, on 127.0.0.1 and ::1),
  PARLEY_TEST_DIRECTTLS_DOMAIN (only an _xmpps-client record leads there),
  PARLEY_TEST_DTROGUE_DOMAIN (the same, certificate from an untrusted CA),
  PARLEY_TEST_HALFDEAD_DOMAIN (SRV targets that accept, then stall or close during the
  login: fault servers hddirect, hdsilent, hdclose; then Prosody),
  PARLEY_TEST_ALLDEAD_DOMAIN (two of those targets, then an address where nothing
  listens), PARLEY_TEST_AFTERLOGIN_DOMAIN (a first target that logs in and resets the
  connection after one message: fault server hdreset; then Prosody).
  Fault servers: PARLEY_TEST_FAULT_LOG (their event log), PARLEY_TEST_TLSHOLD_SECS,
  PARLEY_TEST_TLSSLOW_SECS, PARLEY_TEST_RESET_AFTER, PARLEY_TEST_SLOWLOGIN_DOMAIN and
  PARLEY_TEST_SLOW_SECS (two addresses whose relays hold every answer that long), and
  PARLEY_TEST_SILENT_RESOLVER
  (a loopback address whose port 53, UDP and TCP, reads queries and never answers).
  Chat services: PARLEY_TEST_MUC_DOMAIN, PARLEY_TEST_RESTRICTED_MUC_DOMAIN (only admins
  create rooms), PARLEY_TEST_RENAME_MUC_DOMAIN (enforces reserved nicknames), and
  PARLEY_TEST_HOSTILE_MUC_DOMAIN, an external component that takes
  PARLEY_TEST_HOSTILE_SECRET on 127.0.0.1 port PARLEY_TEST_COMPONENT_PORT.
  Scripted resolver (tools/dns-server.py): PARLEY_TEST_DNS_RESOLVER and
  PARLEY_TEST_DNS_SECOND_RESOLVER (nameserver addresses), PARLEY_TEST_DNS_SPOOF (where
  forged replies come from and lead), PARLEY_TEST_DNS_ZONE (scenarios are
  <scenario>.<zone>; those that lead to Prosody are served, with the usual accounts),
  PARLEY_TEST_DNS_LOG (its event log).
  ejabberd (set-up ejabberd), with the same accounts: PARLEY_TEST_EJABBERD_DOMAIN, served
  on PARLEY_TEST_EJABBERD_ADDRESS alone (STARTTLS required on 5222, Direct TLS on
  PARLEY_TEST_EJABBERD_DIRECT_TLS_PORT); chat services PARLEY_TEST_EJABBERD_MUC_DOMAIN
  (local users create rooms) and PARLEY_TEST_EJABBERD_RESTRICTED_MUC_DOMAIN (nobody
  does), with rooms owned by "other": PARLEY_TEST_EJABBERD_OPEN_ROOM,
  PARLEY_TEST_EJABBERD_MEMBERS_ROOM (members only) and PARLEY_TEST_EJABBERD_SECRET_ROOM
  (password PARLEY_TEST_EJABBERD_ROOM_PASSWORD); PARLEY_TEST_EJABBERD_UPLOAD_SERVICE
  (HTTPS) and PARLEY_TEST_EJABBERD_UPLOAD_LIMIT; PARLEY_TEST_EJABBERD_LOG (its log);
  PARLEY_TEST_EJABBERD_API (its admin API, e.g. get_offline_count; JSON POSTs);
  PARLEY_TEST_EJABBERD_CTL, a script: "stop" returns once ejabberd is down, "start"
  once it takes logins again, with the same accounts, rooms and stored messages.
  PARLEY_TEST_EJABBERD_STOCK_DOMAIN (set-up ejstock, which needs ejabberd): the same
  ejabberd and accounts with the limits of Debian's stock config (3000 bytes/s read
  from each client after the first 20000, 10 sessions an account, 100 stored messages).
  Prosody 13 (set-up prosody13, on when tools/debian13.sh has built it: from
  PARLEY_D13_PROSODY and PARLEY_D13_PROSODYCTL, or its cache's env file), a process of its
  own with the same accounts: PARLEY_TEST_PROSODY13_DOMAIN, served on
  PARLEY_TEST_PROSODY13_ADDRESS alone (STARTTLS required on 5222, Direct TLS on
  PARLEY_TEST_PROSODY13_DIRECT_TLS_PORT); it stores messages for offline accounts (unlike
  localhost); chat services PARLEY_TEST_PROSODY13_MUC_DOMAIN (anyone creates rooms) and
  PARLEY_TEST_PROSODY13_RESTRICTED_MUC_DOMAIN (only admins: there are none);
  PARLEY_TEST_PROSODY13_UPLOAD_SERVICE (HTTPS) and PARLEY_TEST_PROSODY13_UPLOAD_LIMIT;
  PARLEY_TEST_PROSODY13_LOG (its debug log), PARLEY_TEST_PROSODY13_DATA_DIR (its storage);
  fault servers in front of it, as for Prosody above, with the same accounts:
  PARLEY_TEST_PROSODY13_{TLSCLOSE,TLSSTALL,TLSHOLD,SILENT,DROPSYN}_DOMAIN, their event
  log PARLEY_TEST_PROSODY13_FAULT_LOG.
  Prosody 0.12 as Debian's stock config has it (set-up prosodystock), a process of its own
  with the same accounts: PARLEY_TEST_PROSODY_STOCK_DOMAIN on
  PARLEY_TEST_PROSODY_STOCK_ADDRESS (STARTTLS required on 5222; each client read at
  10 kB/s after its first 20 kB, stream management, offline storage);
  PARLEY_TEST_PROSODY_STOCK_LOG (its debug log).
  PARLEY_JID and PARLEY_PASSWORD are removed, so tests never log in with real accounts.
EOF
}

# ---------------------------------------------------------------------------
# Fault servers (tools/fault-server.py) for the fault set-ups below: where each
# listens and how long it holds. Most have a loopback address of their own with the
# fault on the XMPP port, so that the domain's address record alone leads a client
# there (and a client that skipped SRV would meet the fault all the same); v6first
# and srvfallback are reached through SRV. The proxies relay to Prosody on
# 127.0.0.1:5222. Kind "none" is an address where nothing listens.
# ---------------------------------------------------------------------------
TLSHOLD_SECS=12   # tlshold.test holds the server's first TLS bytes this long
TLSSLOW_SECS=2    # tlsslow.test: the same, short enough to log in within a 3 s budget
RESET_AFTER=1     # reset.test resets the client after relaying this many messages
IDLE_SECS=1       # idlecut.test and idlehush.test break a connection idle this long
SLOW_SECS=0.3     # slowlogin.test holds each answer this long: a login takes about 2.5 s
SILENT_RESOLVER=127.0.0.53   # port 53, UDP and TCP: reads queries, never answers
# The scripted resolver (tools/dns-server.py): its nameserver, a second one, and the
# address forged replies come from and point to.
DNS_RESOLVER=127.0.0.54
DNS_SPOOF=127.0.0.55
DNS_SECOND=127.0.0.56
DNS_ZONE=dns.test
# Its scenarios whose good answer leads to Prosody: each is a virtual host.
DNS_SERVED="good mixedcase wrongport wrongaddr wrongid wrongname wrongtype wrongclass tc port0 nextns xmppsdrop dtfirst dtlast"
# HTTP File Upload: Prosody's HTTPS port (no plain HTTP anywhere), the largest file
# its service takes, and the status refuse.test's upload server answers every PUT with.
UPLOAD_PORT=5281
# PARLEY_TEST_UPLOAD_LIMIT_BYTES in the environment overrides the limit (benchmarks).
UPLOAD_LIMIT=${PARLEY_TEST_UPLOAD_LIMIT_BYTES:-262144}
[[ $UPLOAD_LIMIT =~ ^[1-9][0-9]*$ ]] ||
  { echo "test-host: PARLEY_TEST_UPLOAD_LIMIT_BYTES must be a whole number of bytes" >&2; exit 2; }
REFUSE_STATUS=403
# External components (token.test's upload service, tools/upload-component.py, and
# the scripted chat service of the room tests) connect to Prosody's component port.
COMPONENT_PORT=5347
FAULT_TABLE="
# set-up     kind      address     port  arg
  tlsclose    tlsclose  127.0.0.11  5222
  tlsstall    tlsstall  127.0.0.12  5222
  tlshold     hold      127.0.0.13  5222  $TLSHOLD_SECS
  tlsslow     hold      127.0.0.14  5222  $TLSSLOW_SECS
  reset       reset     127.0.0.15  5222  $RESET_AFTER
  silent      silent    127.0.0.16  5222
  dropsyn     dropsyn   127.0.0.17  5222
  v6first     relay     127.0.0.1   5310
  srvfallback none      127.0.0.18  5222
  refuse      httprefuse 127.0.0.19 $UPLOAD_PORT $REFUSE_STATUS
  stall       httpstall 127.0.0.20  $UPLOAD_PORT
  token       httprefuse 127.0.0.21 $UPLOAD_PORT $REFUSE_STATUS
  idlecut     idlecut   127.0.0.26  5222  $IDLE_SECS
  idlehush    idlehush  127.0.0.27  5222  $IDLE_SECS
  slowlogin   slow      127.0.0.28  5222  $SLOW_SECS
"
declare -A F_KIND F_ADDR F_PORT F_ARG
while read -r name kind addr port arg; do
  case $name in ''|'#'*) continue ;; esac
  F_KIND[$name]=$kind; F_ADDR[$name]=$addr; F_PORT[$name]=$port; F_ARG[$name]=$arg
done <<<"$FAULT_TABLE"

# The same faults in front of Prosody 13 (set-up prosody13): a second fault-server
# process relays to it, and each domain, NAME.$P13_FAULT_ZONE, is one of its
# VirtualHosts, reached through its address record. Logged under NAME in a log of its own.
P13_FAULT_ZONE=p13.test
P13_FAULT_TABLE="
# name      kind      address     port  arg
  tlsclose  tlsclose  127.0.0.42  5222
  tlsstall  tlsstall  127.0.0.43  5222
  tlshold   hold      127.0.0.44  5222  $TLSHOLD_SECS
  silent    silent    127.0.0.45  5222
  dropsyn   dropsyn   127.0.0.46  5222
"
declare -A P13F_KIND P13F_ADDR P13F_PORT P13F_ARG
P13_FAULTS=()
while read -r name kind addr port arg; do
  case $name in ''|'#'*) continue ;; esac
  P13_FAULTS+=("$name"); P13F_KIND[$name]=$kind; P13F_ADDR[$name]=$addr
  P13F_PORT[$name]=$port; P13F_ARG[$name]=$arg
done <<<"$P13_FAULT_TABLE"

# Direct TLS (XEP-0368): Prosody's port for TLS from the first byte (c2s_direct_tls_ports;
# it picks each host's certificate by SNI, from the host's c2s_direct_tls_ssl), and the
# fault servers behind the first SRV targets of halfdead.test, alldead.test and
# afterlogin.test: the first three accept the connection and then fail the login,
# hdreset lets the login through and resets the client after relaying one message.
# They are logged under their own names.
DIRECT_TLS_PORT=5223
HALFDEAD_TABLE="
# name      kind      address     port              arg
  hddirect  silent    127.0.0.22  $DIRECT_TLS_PORT
  hdsilent  silent    127.0.0.23  5222
  hdclose   tlsclose  127.0.0.24  5222
  hdreset   reset     127.0.0.25  5222              1
  slow2     slow      127.0.0.29  5222              $SLOW_SECS
"
declare -A HD_KIND HD_ADDR HD_PORT HD_ARG
HALFDEAD=()
while read -r name kind addr port arg; do
  case $name in ''|'#'*) continue ;; esac
  HALFDEAD+=("$name"); HD_KIND[$name]=$kind; HD_ADDR[$name]=$addr; HD_PORT[$name]=$port
  HD_ARG[$name]=$arg
done <<<"$HALFDEAD_TABLE"

# ejabberd (Debian's 23.01), the second server: its domain on a loopback address of
# its own, STARTTLS on 5222, Direct TLS on 5223 and HTTPS (uploads, and the admin API
# the set-up uses) on EJABBERD_HTTPS_PORT. Its chat service where nobody creates rooms
# needs a virtual host of its own (one mod_muc per host): EJABBERD_RESTRICTED_HOST has
# no accounts and nothing else. ejstock.test (set-up ejstock) is a third host,
# with Debian's stock limits. Inside the host, the directory of ejabberd's system
# user (config, spool, logs, uploads) is $TH_TMP/ejabberd, mounted over it.
EJABBERD_ADDRESS=127.0.0.30
EJABBERD_HTTPS_PORT=5443
EJABBERD_RESTRICTED_HOST=ejr.test
EJABBERD_HOME=/var/lib/ejabberd
EJABBERD_NODE=ejabberd@localhost

# Prosody 13 (Debian 13's, built by tools/debian13.sh into its cache): prosody13.test
# on a loopback address of its own, STARTTLS required on 5222, Direct TLS on 5223 and
# its upload service over HTTPS on PROSODY13_HTTPS_PORT, all on that address alone.
# Its config, data and log are in $TH_TMP/prosody13. The set-up is on whenever the
# build is there: PARLEY_D13_PROSODY and PARLEY_D13_PROSODYCTL, from the environment
# or else from the cache's env file.
PROSODY13_ADDRESS=127.0.0.40
PROSODY13_HTTPS_PORT=5281
D13_ENV=${PARLEY_DEBIAN13_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parley/debian13}/env
if [ -z "${PARLEY_D13_PROSODY:-}" ] && [ -r "$D13_ENV" ]; then
  # shellcheck disable=SC1090  # written by tools/debian13.sh
  . "$D13_ENV"
fi
# A second Prosody 0.12 process with Debian's stock limits (set-up prosodystock): its
# own config, data and log in $TH_TMP/prosodystock, STARTTLS on 5222 of its address.
PROSODY_STOCK_ADDRESS=127.0.0.41

# ---------------------------------------------------------------------------
say() { [ "${TH_VERBOSE:-0}" = 1 ] && printf 'test-host: %s\n' "$*" >&2 || true; }
die() { printf 'test-host: %s\n' "$*" >&2; exit 2; }
now_ms() { date +%s%3N; }

# ---------------------------------------------------------------------------
# Server set-ups, one row each: name (for --only), the variable that names its
# domain, the domain, its certificate, what Prosody serves for it, and its
# resolver records. To add one, add a row.
#   certificate: "main" is signed by the trusted CA, "rogue" by a CA nobody
#     trusts, "expired" by the trusted CA but out of date, "wronghost" by the
#     trusted CA for another name, "ejabberd" by the trusted CA for ejabberd's
#     domain and services; "-" none.
#   served (server_lines below): ejabberd (not Prosody: ejabberd serves it, see
#     write_ejabberd_config), prosody13 and prosody-stock (other Prosody processes:
#     write_prosody13_config, write_prosody_stock_config), host (a VirtualHost, nothing more), none
#     (nothing is served for the domain), notls, plainonly, tls12, offline (a
#     VirtualHost with that change); upload, upload-fault, upload-script (a VirtualHost and
#     its upload service upload.<domain>: Prosody's own, Prosody's whose URLs
#     lead to the set-up's fault server, or tools/upload-component.py);
#     muc-restricted, muc-renaming, external (a component of the main server,
#     reached through localhost's stream: no VirtualHost, no accounts).
#   records (dnsmasq): @=ADDRS is the domain's address record, LABEL=ADDRS that of
#     LABEL.<domain>, srv=LABEL:PORT:PRIORITY an _xmpp-client SRV record to
#     LABEL.<domain> (a PORT that is a number is also one of Prosody's, see PORTS),
#     srvs=... the same for _xmpps-client (Direct TLS);
#     "fault" is the set-up's fault server's address or port (FAULT_TABLE),
#     "@NAME" that of the fault listener NAME (HALFDEAD_TABLE or FAULT_TABLE),
#     "dt" (a port) Prosody's Direct TLS port;
#     "-" none: the resolver knows nothing of the domain.
# ---------------------------------------------------------------------------
VARIANT_TABLE="
# set-up      domain variable                   domain               cert      served         records
# localhost comes from the namespace's /etc/hosts (127.0.0.1 and ::1); its upload
# service is listed in its disco items and serves HTTPS on Prosody's port.
normal        PARLEY_TEST_DOMAIN                localhost            main      upload         upload=127.0.0.1,::1
# Only the SRV record leads to the server: the domain has no address of its own.
srv           PARLEY_TEST_SRV_DOMAIN            example.test         main      host           srv=xmpp:5232:0 xmpp=127.0.0.1
# No STARTTLS offered, and a plaintext login would be accepted.
notls         PARLEY_TEST_NOTLS_DOMAIN          notls.test           -         notls          @=127.0.0.1
# TLS required, but SASL PLAIN is the only mechanism.
plain         PARLEY_TEST_PLAIN_DOMAIN          plain.test           main      plainonly      @=127.0.0.1
untrusted     PARLEY_TEST_UNTRUSTED_DOMAIN      untrusted.test       rogue     host           @=127.0.0.1
# A loopback address where nothing listens: connection refused.
closed        PARLEY_TEST_CLOSED_DOMAIN         closed.test          -         none           @=127.0.0.2
# Served, but unknown to the resolver: only a client told where to connect gets there.
nodns         PARLEY_TEST_NODNS_DOMAIN          nodns.test           main      host           -
expired       PARLEY_TEST_EXPIRED_DOMAIN        expired.test         expired   host           @=127.0.0.1
wronghost     PARLEY_TEST_WRONGHOST_DOMAIN      wronghost.test       wronghost host           @=127.0.0.1
# The fault servers, reached through their address records.
tlsclose      PARLEY_TEST_TLSCLOSE_DOMAIN       tlsclose.test        main      host           @=fault
tlsstall      PARLEY_TEST_TLSSTALL_DOMAIN       tlsstall.test        main      host           @=fault
tlshold       PARLEY_TEST_TLSHOLD_DOMAIN        tlshold.test         main      host           @=fault
tlsslow       PARLEY_TEST_TLSSLOW_DOMAIN        tlsslow.test         main      host           @=fault
reset         PARLEY_TEST_RESET_DOMAIN          reset.test           main      host           @=fault
silent        PARLEY_TEST_SILENT_DOMAIN         silent.test          main      host           @=fault
dropsyn       PARLEY_TEST_DROPSYN_DOMAIN        dropsyn.test         main      host           @=fault
# Relays that break a connection left idle for $IDLE_SECS s: with a reset, or by
# carrying nothing more.
idlecut       PARLEY_TEST_IDLECUT_DOMAIN        idlecut.test         main      host           @=fault
idlehush      PARLEY_TEST_IDLEHUSH_DOMAIN       idlehush.test        main      host           @=fault
# SRV to a name whose first address is ::1, on a port where only 127.0.0.1 listens
# (a relay to Prosody). The domain itself has no address.
v6first       PARLEY_TEST_V6FIRST_DOMAIN        v6first.test         main      host           srv=xmpp:fault:0 xmpp=127.0.0.1,::1
# Two SRV targets: the preferred one refuses connections, the other is Prosody.
srvfallback   PARLEY_TEST_SRVFALLBACK_DOMAIN    srvfallback.test     main      host           srv=down:fault:0 down=fault srv=xmpp:5222:10 xmpp=127.0.0.1
# Direct TLS only: an _xmpps-client record to Prosody's Direct TLS port, no
# _xmpp-client record, and no address of the domain's own; dtrogue the same with a
# certificate from a CA nobody trusts.
directtls     PARLEY_TEST_DIRECTTLS_DOMAIN      dt.test              main      host           srvs=xmpp:dt:0 xmpp=127.0.0.1
dtrogue       PARLEY_TEST_DTROGUE_DOMAIN        dtrogue.test         rogue     host           srvs=xmpp:dt:0 xmpp=127.0.0.1
# SRV targets that accept and then fail the login, by priority: Direct TLS that never
# answers the ClientHello, STARTTLS that never speaks, one that closes at the TLS
# handshake; then Prosody. The domain has no address of its own.
halfdead      PARLEY_TEST_HALFDEAD_DOMAIN       halfdead.test        main      host           srvs=dt:@hddirect:0 dt=@hddirect srv=silent:@hdsilent:1 silent=@hdsilent srv=closing:@hdclose:2 closing=@hdclose srv=xmpp:5222:3 xmpp=127.0.0.1
# Only targets that fail: the silent Direct TLS one, the one that closes at the
# TLS handshake, then an address where nothing listens.
alldead       PARLEY_TEST_ALLDEAD_DOMAIN        alldead.test         main      host           srvs=dt:@hddirect:0 dt=@hddirect srv=closing:@hdclose:1 closing=@hdclose srv=down:5222:2 down=@srvfallback
# A first SRV target that logs in (a relay to Prosody) and resets the connection
# after one message, then Prosody itself: a call must not log in again.
afterlogin    PARLEY_TEST_AFTERLOGIN_DOMAIN     afterlogin.test      main      host           srv=reset:@hdreset:0 reset=@hdreset srv=xmpp:5222:1 xmpp=127.0.0.1
# Two addresses, each a relay to Prosody that holds every answer \$SLOW_SECS s: a
# login that is slow but goes on, at whichever address comes first.
slowlogin     PARLEY_TEST_SLOWLOGIN_DOMAIN      slowlogin.test       main      host           @=fault,@slow2
# Upload services whose slots lead to a server that refuses every PUT with
# \$REFUSE_STATUS (refuse), or reads it and never answers (stall); token's is our
# own script, whose PUT URLs carry their secret (a query, or user and password),
# and the PUTs are refused and logged.
refuse        PARLEY_TEST_REFUSE_DOMAIN         refuse.test          main      upload-fault   @=127.0.0.1 upload=fault
stall         PARLEY_TEST_STALL_DOMAIN          stall.test           main      upload-fault   @=127.0.0.1 upload=fault
token         PARLEY_TEST_TOKEN_DOMAIN          token.test           main      upload-script  @=127.0.0.1 upload=fault
# A server of its own with no upload service: nothing in its disco items.
noupload      PARLEY_TEST_NOUPLOAD_DOMAIN       noupload.test        main      host           @=127.0.0.1
# The one server that stores messages for users who are not logged in (mod_offline),
# as most public servers do: a message to an offline account is accepted, not bounced.
offline       PARLEY_TEST_OFFLINE_DOMAIN        offline.test         main      offline        @=127.0.0.1
# A chat service where only admins may create rooms (there are none): joining a
# missing room is refused with not-allowed instead of creating it.
restrictedmuc PARLEY_TEST_RESTRICTED_MUC_DOMAIN restricted.localhost -         muc-restricted -
# TLS 1.2 as the only version the server speaks to clients.
tls12         PARLEY_TEST_TLS12_DOMAIN          tls12.test           main      tls12          @=127.0.0.1
# A chat service that renames a member who joins with another nickname to the one
# reserved for them (the room's owner reserves it): the join comes back with 210.
renamemuc     PARLEY_TEST_RENAME_MUC_DOMAIN     renaming.localhost   -         muc-renaming   -
# A chat service that is an external component (XEP-0114): the tests that need it
# start fixtures/hostile_rooms.py, whose rooms misbehave by name.
hostilemuc    PARLEY_TEST_HOSTILE_MUC_DOMAIN    hostile.localhost    -         external       -
# The second server, ejabberd, with the same accounts, upload service
# (upload.ejabberd.test), chat services (conference. and restricted.ejabberd.test)
# and rooms of its own; unlike Prosody it stores messages for offline users.
ejabberd      PARLEY_TEST_EJABBERD_DOMAIN       ejabberd.test        ejabberd  ejabberd       @=$EJABBERD_ADDRESS upload=$EJABBERD_ADDRESS
# A second domain of that ejabberd with the limits of Debian's stock config (see
# write_ejabberd_config): only with set-up ejabberd.
ejstock       PARLEY_TEST_EJABBERD_STOCK_DOMAIN ejstock.test         ejabberd  ejabberd-stock @=$EJABBERD_ADDRESS
# Prosody 13, a process of its own (see write_prosody13_config), with the same
# accounts, offline storage (as ejabberd.test), chat services conference. and
# restricted.prosody13.test and an upload service upload.prosody13.test.
prosody13     PARLEY_TEST_PROSODY13_DOMAIN      prosody13.test       main      prosody13      @=$PROSODY13_ADDRESS upload=$PROSODY13_ADDRESS
# Prosody 0.12 as Debian's stock config has it (limits, smacks, offline storage, the
# client modules; see write_prosody_stock_config), a process of its own.
prosodystock  PARLEY_TEST_PROSODY_STOCK_DOMAIN  prosodystock.test    main      prosody-stock  @=$PROSODY_STOCK_ADDRESS
"
# The scripted resolver's scenarios that end at Prosody. dnsmasq knows nothing of
# them: only a client whose nameserver is the scripted one finds the server.
for s in $DNS_SERVED; do
  VARIANT_TABLE+="dns$s PARLEY_TEST_DNS_${s^^}_DOMAIN $s.$DNS_ZONE main host -
"
done

# A fault listener's address or port, by its name in HALFDEAD_TABLE or FAULT_TABLE.
listener_of() { # name, addr|port
  local n=$1
  if [ -n "${HD_ADDR[$n]:-}" ]; then
    if [ "$2" = addr ]; then echo "${HD_ADDR[$n]}"; else echo "${HD_PORT[$n]}"; fi
  elif [ -n "${F_ADDR[$n]:-}" ]; then
    if [ "$2" = addr ]; then echo "${F_ADDR[$n]}"; else echo "${F_PORT[$n]}"; fi
  else
    return 1
  fi
}

# A set-up's records as dnsmasq lines (see the table's legend).
dns_lines() { # set-up, then its records
  local v=$1 d=${V_DOMAIN[$1]} r name addr target port prio service
  shift
  for r in "$@"; do
    case $r in
      -) ;;
      srv=*:*:*|srvs=*:*:*)
        service=_xmpp-client
        [ "${r%%=*}" = srv ] || service=_xmpps-client
        IFS=: read -r target port prio <<<"${r#*=}"
        case $port in
          fault) port=${F_PORT[$v]} ;;
          dt) port=$DIRECT_TLS_PORT ;;
          @*) port=$(listener_of "${port#@}" port) || die "set-up $v: no listener '${port#@}'" ;;
        esac
        printf 'srv-host=%s._tcp.%s,%s.%s,%s,%s,0\n' "$service" "$d" "$target" "$d" "$port" "$prio" ;;
      ?*=?*)
        name=${r%%=*} addr=${r#*=}
        if [ "$name" = @ ]; then name=$d; else name=$name.$d; fi
        local addrs=() a
        IFS=, read -r -a addrs <<<"$addr"
        for a in "${!addrs[@]}"; do
          case ${addrs[$a]} in
            fault) addrs[$a]=${F_ADDR[$v]} ;;
            @*) addrs[$a]=$(listener_of "${addrs[$a]#@}" addr) ||
                  die "set-up $v: no listener '${addrs[$a]#@}'" ;;
          esac
        done
        # One line an address: dnsmasq takes one IPv4 and one IPv6 address a line.
        for a in "${addrs[@]}"; do printf 'host-record=%s,%s\n' "$name" "$a"; done ;;
      *) die "set-up $v: bad record '$r'" ;;
    esac
  done
}

VARIANTS=()
declare -A V_ENV V_DOMAIN V_CERT V_SERVED V_RECORDS V_DNS V_LISTENERS
while read -r name env domain cert served records; do
  case $name in ''|'#'*) continue ;; esac
  VARIANTS+=("$name")
  V_ENV[$name]=$env V_DOMAIN[$name]=$domain V_CERT[$name]=$cert V_SERVED[$name]=$served
  V_RECORDS[$name]=$records
  # shellcheck disable=SC2086  # the records are words
  V_DNS[$name]=$(dns_lines "$name" $records) || exit 2
  # Whether its records lead to a listener of HALFDEAD_TABLE ("@NAME").
  rest=$records
  while [[ $rest =~ @([a-z0-9]+)(.*) ]]; do
    [ -z "${HD_KIND[${BASH_REMATCH[1]}]:-}" ] || V_LISTENERS[$name]=1
    rest=${BASH_REMATCH[2]}
  done
done <<<"$VARIANT_TABLE"
unset rest

# The name of a set-up's first _xmpp-client SRV target (srv=LABEL:... in its records).
srv_target() {
  local r
  for r in ${V_RECORDS[$1]}; do
    case $r in srv=*) r=${r#srv=}; echo "${r%%:*}.${V_DOMAIN[$1]}"; return 0 ;; esac
  done
  return 1
}

# The upload services' names, which the certificate and the checks need too.
UPLOAD_SERVICE=upload.${V_DOMAIN[normal]}
REFUSE_SERVICE=upload.${V_DOMAIN[refuse]}
STALL_SERVICE=upload.${V_DOMAIN[stall]}
TOKEN_SERVICE=upload.${V_DOMAIN[token]}
EJABBERD_DOMAIN=${V_DOMAIN[ejabberd]}
EJABBERD_UPLOAD_SERVICE=upload.$EJABBERD_DOMAIN
EJABBERD_MUC_DOMAIN=conference.$EJABBERD_DOMAIN
EJABBERD_RESTRICTED_MUC_DOMAIN=restricted.$EJABBERD_DOMAIN
PROSODY13_DOMAIN=${V_DOMAIN[prosody13]}
PROSODY13_UPLOAD_SERVICE=upload.$PROSODY13_DOMAIN
PROSODY13_MUC_DOMAIN=conference.$PROSODY13_DOMAIN
PROSODY13_RESTRICTED_MUC_DOMAIN=restricted.$PROSODY13_DOMAIN
# Its fault domains, after its own in its records.
for v in "${P13_FAULTS[@]}"; do
  V_DNS[prosody13]+=$'\n'"host-record=$v.$P13_FAULT_ZONE,${P13F_ADDR[$v]}"
done
PROSODY_STOCK_DOMAIN=${V_DOMAIN[prosodystock]}

ACCOUNTS=(sender receiver other phone hostile desk)
# The chat-room service, on the main server.
MUC_DOMAIN=conference.localhost
# Prosody's STARTTLS ports: 5222, and any other port that an SRV record names.
PORTS=(5222)
for v in "${VARIANTS[@]}"; do
  for r in ${V_RECORDS[$v]}; do
    [[ $r =~ ^srv=[^:]+:([0-9]+):[0-9]+$ ]] || continue
    [[ " ${PORTS[*]} " = *" ${BASH_REMATCH[1]} "* ]] || PORTS+=("${BASH_REMATCH[1]}")
  done
done

# Prosody 13's build is there (tools/debian13.sh).
prosody13_built() {
  [ -x "${PARLEY_D13_PROSODY:-}" ] && [ -x "${PARLEY_D13_PROSODYCTL:-}" ]
}
# The set-ups a run without --only brings up: all, but prosody13 without its build.
DEFAULT_SETUPS=()
for v in "${VARIANTS[@]}"; do
  [ "$v" != prosody13 ] || prosody13_built || continue
  DEFAULT_SETUPS+=("$v")
done
active() { [[ " ${ACTIVE[*]} " = *" $1 "* ]]; }
all_active() {
  local v
  for v in "${DEFAULT_SETUPS[@]}"; do active "$v" || return 1; done
}
# Whether an active set-up leads to the listeners of HALFDEAD_TABLE.
listeners_needed() {
  local v
  for v in "${ACTIVE[@]}"; do [ -z "${V_LISTENERS[$v]:-}" ] || return 0; done
  return 1
}
is_component() { case ${V_SERVED[$1]} in muc-*|external) true ;; *) false ;; esac; }
# A Prosody VirtualHost with the test accounts.
has_accounts() {
  case ${V_SERVED[$1]} in none|ejabberd*|prosody13|prosody-stock) return 1 ;; esac
  ! is_component "$1"
}

random_password() {
  # Alphanumerics plus characters that XML and SASL must carry untouched.
  local base
  base=$(head -c 512 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 14)
  printf '%s&<%s>%%.%s' "${base:0:5}" "${base:5:5}" "${base:10:4}"
}

# ---------------------------------------------------------------------------
# Inner part: runs as PID 1 of the new PID namespace, inside the new network and
# mount namespaces. Prosody and dnsmasq die with it at the latest.
# ---------------------------------------------------------------------------
inner_cleanup() {
  local pid name
  # ejabberd's own pid file is in its directory; epmd goes after it.
  for name in component faults faults13 dnsscript ejabberd-up ejabberd/ejabberd epmd prosody13 \
    prosodystock prosody dnsmasq; do
    pid=$(cat "$TH_TMP/$name.pid" 2>/dev/null || true)
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
}

make_certs() {
  local d=$TH_TMP/certs ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$d"
  local ca
  for ca in ca rogue-ca; do
    openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Parley test $ca $$" \
      -keyout "$d/$ca.key" -out "$d/$ca.pem" \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  done
  local sans="DNS:localhost,IP:127.0.0.1,IP:::1" rogue_sans="" v
  # ejabberd's: its address too (its admin API is called by address), and its services.
  local ej_sans="IP:$EJABBERD_ADDRESS" n
  for n in "$EJABBERD_UPLOAD_SERVICE" "$EJABBERD_MUC_DOMAIN" "$EJABBERD_RESTRICTED_MUC_DOMAIN" \
    "$EJABBERD_RESTRICTED_HOST"; do
    ej_sans+=",DNS:$n"
  done
  for v in "${ACTIVE[@]}"; do
    case ${V_CERT[$v]} in
      main) [ "${V_DOMAIN[$v]}" = localhost ] || sans+=",DNS:${V_DOMAIN[$v]}" ;;
      rogue) rogue_sans+="${rogue_sans:+,}DNS:${V_DOMAIN[$v]}" ;;
      ejabberd) ej_sans+=",DNS:${V_DOMAIN[$v]},DNS:pubsub.${V_DOMAIN[$v]}" ;;
    esac
  done
  # The SRV target name too, for clients that check it instead of the JID domain,
  # and the hosts in the upload services' URLs.
  sans+=",DNS:$(srv_target srv),DNS:$UPLOAD_SERVICE,DNS:$REFUSE_SERVICE,DNS:$STALL_SERVICE,DNS:$TOKEN_SERVICE"
  # Prosody 13's services: its upload service's HTTPS, and its components' names.
  ! active prosody13 ||
    sans+=",DNS:$PROSODY13_UPLOAD_SERVICE,DNS:$PROSODY13_MUC_DOMAIN,DNS:$PROSODY13_RESTRICTED_MUC_DOMAIN"
  if active prosody13; then
    for v in "${P13_FAULTS[@]}"; do sans+=",DNS:$v.$P13_FAULT_ZONE"; done
  fi
  sign() { # name ca sans [past]: "past" makes one whose validity ended yesterday
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' "$3" >"$d/$1.ext"
    openssl req -new "${ec[@]}" -subj "/CN=${1}" -keyout "$d/$1.key" -out "$d/$1.csr" 2>/dev/null
    if [ "${4:-}" != past ]; then
      openssl x509 -req -in "$d/$1.csr" -CA "$d/$2.pem" -CAkey "$d/$2.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$d/$1.ext" -out "$d/$1.pem" 2>/dev/null
      return
    fi
    # x509 -days cannot go negative; openssl ca takes explicit dates.
    mkdir -p "$d/$1.ca"
    : >"$d/$1.ca/index.txt"
    printf '[ca]\ndefault_ca=x\n[x]\ndatabase=%s\nnew_certs_dir=%s\nserial=%s\ndefault_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n' \
      "$d/$1.ca/index.txt" "$d/$1.ca" "$d/$1.ca/serial" >"$d/$1.ca/ca.cnf"
    openssl rand -hex 8 >"$d/$1.ca/serial"
    openssl ca -batch -notext -config "$d/$1.ca/ca.cnf" -cert "$d/$2.pem" -keyfile "$d/$2.key" \
      -startdate "$(date -u -d '-2 days' +%Y%m%d%H%M%SZ)" -enddate "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" \
      -extfile "$d/$1.ext" -in "$d/$1.csr" -out "$d/$1.pem" 2>/dev/null
  }
  sign server ca "$sans"
  [ -z "$rogue_sans" ] || sign rogue rogue-ca "$rogue_sans"
  ! active ejabberd || sign ejabberd ca "$ej_sans"
  for v in "${ACTIVE[@]}"; do
    case ${V_CERT[$v]} in
      expired) sign expired ca "DNS:${V_DOMAIN[$v]}" past ;;
      wronghost) sign wronghost ca "DNS:elsewhere.test" ;;
    esac
  done
}

write_prosody_config() {
  local cfg=$TH_TMP/prosody.cfg.lua v
  cat >"$cfg" <<EOF
-- Generated for one test run.
run_as_root = true
daemonize = false
pidfile = "$TH_TMP/prosody.pid"
data_path = "$TH_TMP/data"
log = { debug = "$TH_TMP/prosody.log" }
interfaces = { "127.0.0.1", "::1" }
c2s_ports = { $(IFS=,; echo "${PORTS[*]}") }
c2s_direct_tls_ports = { $DIRECT_TLS_PORT }
s2s_ports = { }
http_ports = { }
-- Only the upload services use HTTP, and only over TLS (the global ssl below).
https_ports = { $UPLOAD_PORT }
https_interfaces = { "127.0.0.1", "::1" }
component_ports = { $COMPONENT_PORT }
component_interfaces = { "127.0.0.1" }
certificates = "$TH_TMP/certs"
-- c2s only: nothing is stored for offline users (but on offline.test), no federation.
-- PEP carries the encryption keys (device lists and bundles; publish-options
-- pubsub#access_model = open lets anyone fetch them). Its limits: 256 items a node
-- (pep_max_items), 256 KiB a stanza from a client (c2s_stanza_size_limit).
-- Stream management (smacks), as in Debian's stock config.
modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "posix", "pep", "smacks" }
modules_disabled = { "offline", "s2s", "s2s_auth_certs", "s2s_bidi", "dialback" }
c2s_require_encryption = true
authentication = "internal_hashed"
storage = "internal"
ssl = { certificate = "$TH_TMP/certs/server.pem", key = "$TH_TMP/certs/server.key" }
EOF
  for v in "${ACTIVE[@]}"; do
    server_lines "$v" >>"$cfg"
  done
  # Chat rooms. Anyone may create one, and rooms persist and are listed, so
  # that a room created by joining a mistyped name is seen left behind.
  printf '\n' >>"$cfg"
  muc_lines "$MUC_DOMAIN" 'restrict_room_creation = false' >>"$cfg"
}

# A chat service of the main server: the options that differ, then the rest.
muc_lines() { # domain, option lines
  printf 'Component "%s" "muc"\n' "$1"
  shift
  printf '%s\n' "$@" 'muc_room_default_persistent = true' 'muc_room_default_public = true' \
    'muc_room_locking = false'
}

# What Prosody serves for set-up $1 (the table's "served" column).
server_lines() {
  local v=$1 d=${V_DOMAIN[$1]}
  case ${V_SERVED[$v]} in none|ejabberd*|prosody13|prosody-stock) return 0 ;; esac
  printf '\n'
  case ${V_SERVED[$v]} in
    muc-restricted) muc_lines "$d" 'restrict_room_creation = true'; return ;;
    muc-renaming)
      muc_lines "$d" 'enforce_registered_nickname = true' 'restrict_room_creation = false'
      return ;;
    external) printf 'Component "%s"\ncomponent_secret = "%s"\n' "$d" "$HOSTILE_SECRET"; return ;;
  esac
  printf 'VirtualHost "%s"\n' "$d"
  case ${V_CERT[$v]} in
    main|-) ;;
    *) printf 'ssl = { certificate = "%s", key = "%s" }\n' \
         "$TH_TMP/certs/${V_CERT[$v]}.pem" "$TH_TMP/certs/${V_CERT[$v]}.key"
       # Direct TLS takes the host's certificate from this option, not from ssl.
       printf 'c2s_direct_tls_ssl = { certificate = "%s", key = "%s" }\n' \
         "$TH_TMP/certs/${V_CERT[$v]}.pem" "$TH_TMP/certs/${V_CERT[$v]}.key" ;;
  esac
  local service=upload.$d
  case ${V_SERVED[$v]} in
    host) ;;
    notls)
      printf '%s\n' 'modules_disabled = { "tls" }' 'c2s_require_encryption = false' \
        'allow_unencrypted_plain_auth = true' ;;
    plainonly)
      printf '%s\n' 'disable_sasl_mechanisms = { "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS" }' ;;
    tls12) printf '%s\n' 'ssl = { protocol = "tlsv1_2" }' ;;
    offline) printf '%s\n' 'modules_enabled = { "offline" }' ;;
    upload|upload-fault)
      printf '\nComponent "%s" "http_file_share"\n' "$service"
      if [ "${V_SERVED[$v]}" = upload ]; then
        printf 'http_external_url = "https://%s:%s/"\n' "$service" "$UPLOAD_PORT"
      else
        # Prosody itself serves nothing over HTTP for it.
        printf 'http_file_share_base_url = "https://%s:%s/"\n' "$service" "${F_PORT[$v]}"
      fi
      printf '%s\n' "http_file_share_size_limit = $UPLOAD_LIMIT" \
        'http_file_share_daily_quota = 1024 * 1024 * 1024' ;;
    upload-script) printf '\nComponent "%s"\ncomponent_secret = "%s"\n' "$service" "$COMPONENT_SECRET" ;;
    *) die "set-up $v: unknown kind of server '${V_SERVED[$v]}'" ;;
  esac
}

# ---------------------------------------------------------------------------
# Prosody 13, a process of its own on PROSODY13_ADDRESS. Like the main Prosody but
# for offline storage, which is on (mod_offline, as on ejabberd.test and most public
# servers): a message to an account nobody is logged in as is kept for its next login.
#
# What a test writer must know, where Prosody 13 differs from 0.12 (measured with
# slixmpp and the host's checks):
# - Logins are logged at info as "Authenticated as sender@prosody13.test
#   [prosody:registered]" (0.12: no role after the address); a client's
#   </stream:stream> as on 0.12: "Received </stream:stream>", then "c2s stream for
#   sender@prosody13.test/RESOURCE closed: session closed".
# - It offers OAUTHBEARER and SCRAM-SHA-1-PLUS (channel binding) besides SCRAM-SHA-1
#   and PLAIN; Debian 12's slixmpp logs in with PLAIN.
# - Error conditions as on 0.12: a message to a missing account comes back as
#   service-unavailable (cancel); a join that would create a room on the restricted
#   service is refused with not-allowed ("Room creation is restricted"), in a presence
#   with no MUC element (xmpp_probe.py reads it; slixmpp's join_muc_wait does not).
# - Its disco#items list conference., restricted. and upload.prosody13.test (in
#   another order than 0.12's). Upload slots: one URL for the PUT and the GET,
#   .../file_share/<UUID>/<name> (0.12: 24 random characters for the UUID), and an
#   Authorization: Bearer header, as on 0.12; a file over the limit gets
#   not-acceptable (modify, "File too large") with max-file-size, as on 0.12.
# - Its storage is PARLEY_TEST_PROSODY13_DATA_DIR/prosody13%2etest/ (offline/USER.list
#   while a message waits).
# ---------------------------------------------------------------------------
write_prosody13_config() {
  local d=$TH_TMP/prosody13 a=$PROSODY13_ADDRESS
  mkdir -p "$d/data"
  cat >"$d/prosody.cfg.lua" <<EOF
-- Generated for one test run: Prosody 13 for $PROSODY13_DOMAIN and its fault domains.
run_as_root = true
pidfile = "$d/prosody.pid"
data_path = "$d/data"
log = { debug = "$d/prosody.log" }
interfaces = { "$a" }
c2s_ports = { 5222 }
c2s_direct_tls_ports = { $DIRECT_TLS_PORT }
s2s_ports = { }
http_ports = { }
https_ports = { $PROSODY13_HTTPS_PORT }
https_interfaces = { "$a" }
certificates = "$TH_TMP/certs"
-- Nothing on 127.0.0.1, where the main Prosody listens.
component_ports = { }
modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "posix", "pep" }
modules_disabled = { "s2s", "s2s_auth_certs", "s2s_bidi", "dialback" }
c2s_require_encryption = true
authentication = "internal_hashed"
storage = "internal"
ssl = { certificate = "$TH_TMP/certs/server.pem", key = "$TH_TMP/certs/server.key" }
c2s_direct_tls_ssl = { certificate = "$TH_TMP/certs/server.pem", key = "$TH_TMP/certs/server.key" }

VirtualHost "$PROSODY13_DOMAIN"
$(for v in "${P13_FAULTS[@]}"; do printf '\nVirtualHost "%s"\n' "$v.$P13_FAULT_ZONE"; done)

$(muc_lines "$PROSODY13_MUC_DOMAIN" 'restrict_room_creation = false')

$(muc_lines "$PROSODY13_RESTRICTED_MUC_DOMAIN" 'restrict_room_creation = true')

Component "$PROSODY13_UPLOAD_SERVICE" "http_file_share"
http_external_url = "https://$PROSODY13_UPLOAD_SERVICE:$PROSODY13_HTTPS_PORT/"
http_file_share_size_limit = $UPLOAD_LIMIT
http_file_share_daily_quota = 1024 * 1024 * 1024
EOF
}

# Prosody 0.12 with what Debian's stock /etc/prosody/prosody.cfg.lua gives a client:
# its modules (less s2s, registration and admin ones), its limits (c2s read at
# 10 kB/s, mod_limits' default burst of 2 s: the first 20 kB of a burst go at once),
# stream management (mod_smacks' defaults: 600 s hibernation, a queue of 500),
# offline storage (stock does not disable mod_offline), TLS required (0.12's
# default). Only its addresses, certificate and paths are the test host's.
write_prosody_stock_config() {
  local d=$TH_TMP/prosodystock
  mkdir -p "$d/data"
  cat >"$d/prosody.cfg.lua" <<EOF
-- Generated for one test run: Debian's stock Prosody 0.12 for $PROSODY_STOCK_DOMAIN.
run_as_root = true
daemonize = false
pidfile = "$d/prosody.pid"
data_path = "$d/data"
log = { debug = "$d/prosody.log" }
interfaces = { "$PROSODY_STOCK_ADDRESS" }
c2s_ports = { 5222 }
s2s_ports = { }
http_ports = { }
https_ports = { }
component_ports = { }
modules_enabled = {
  "disco"; "roster"; "saslauth"; "tls";
  "blocklist"; "bookmarks"; "carbons"; "limits"; "pep"; "private"; "smacks";
  "vcard4"; "vcard_legacy";
  "csi_simple"; "ping"; "time"; "uptime"; "version";
  "posix";
}
modules_disabled = { "s2s", "s2s_auth_certs", "s2s_bidi", "dialback" }
limits = {
  c2s = {
    rate = "10kb/s";
  };
}
authentication = "internal_hashed"
archive_expires_after = "1w"
certificates = "$TH_TMP/certs"
ssl = { certificate = "$TH_TMP/certs/server.pem", key = "$TH_TMP/certs/server.key" }

VirtualHost "$PROSODY_STOCK_DOMAIN"
EOF
}

write_dnsmasq_config() {
  local v
  {
    echo "port=53"
    echo "listen-address=127.0.0.1"
    echo "bind-interfaces"
    echo "user=root"
    echo "no-resolv"
    echo "no-hosts"
    echo "no-poll"
    echo "pid-file=$TH_TMP/dnsmasq.pid"
    echo "log-facility=$TH_TMP/dnsmasq.log"
    echo "log-queries"
    # Every name not listed below is answered here, negatively, at once.
    echo "local=/#/"
    for v in "${ACTIVE[@]}"; do
      [ -z "${V_DNS[$v]}" ] || printf '%s\n' "${V_DNS[$v]}"
    done
  } | sed '/^$/d' >"$TH_TMP/dnsmasq.conf"
}

wait_listening() { # pid, then host:port... ; 10 s at most
  local pid=$1; shift
  local hp deadline=$(( $(now_ms) + 10000 ))
  for hp in "$@"; do
    until (exec 3<>"/dev/tcp/${hp%:*}/${hp##*:}") 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || return 1
      [ "$(now_ms)" -lt "$deadline" ] || return 1
      sleep 0.05
    done
  done
}

# One fault-server process for the active fault set-ups and the silent resolver.
start_faults() {
  local listeners=("resolver,silentdns,$SILENT_RESOLVER,53") v
  for v in "${ACTIVE[@]}"; do
    [ -n "${F_KIND[$v]:-}" ] && [ "${F_KIND[$v]}" != none ] || continue
    listeners+=("$v,${F_KIND[$v]},${F_ADDR[$v]},${F_PORT[$v]}${F_ARG[$v]:+,${F_ARG[$v]}}")
  done
  if listeners_needed; then
    for v in "${HALFDEAD[@]}"; do
      listeners+=("$v,${HD_KIND[$v]},${HD_ADDR[$v]},${HD_PORT[$v]}${HD_ARG[$v]:+,${HD_ARG[$v]}}")
    done
  fi
  local d=$TH_TMP/certs
  /usr/bin/python3 "$(dirname "$self")/fault-server.py" --upstream 127.0.0.1:5222 \
    --cert "$d/server.pem" --key "$d/server.key" --ca "$d/ca.pem" \
    --log "$TH_TMP/faults.log" --ready "$TH_TMP/faults.ready" "${listeners[@]}" \
    </dev/null >"$TH_TMP/faults.out" 2>&1 &
  echo $! >"$TH_TMP/faults.pid"
}

# The second one, in front of Prosody 13 (P13_FAULT_TABLE).
start_faults13() {
  local listeners=() v d=$TH_TMP/certs
  for v in "${P13_FAULTS[@]}"; do
    listeners+=("$v,${P13F_KIND[$v]},${P13F_ADDR[$v]},${P13F_PORT[$v]}${P13F_ARG[$v]:+,${P13F_ARG[$v]}}")
  done
  /usr/bin/python3 "$(dirname "$self")/fault-server.py" --upstream "$PROSODY13_ADDRESS:5222" \
    --cert "$d/server.pem" --key "$d/server.key" --ca "$d/ca.pem" \
    --log "$TH_TMP/faults13.log" --ready "$TH_TMP/faults13.ready" "${listeners[@]}" \
    </dev/null >"$TH_TMP/faults13.out" 2>&1 &
  echo $! >"$TH_TMP/faults13.pid"
}

# token.test's upload service, once Prosody takes components.
start_component() {
  /usr/bin/python3 "$(dirname "$self")/upload-component.py" --name token \
    --jid "$TOKEN_SERVICE" --secret "$COMPONENT_SECRET" --server "127.0.0.1:$COMPONENT_PORT" \
    --http-host "$TOKEN_SERVICE:${F_PORT[token]}" --token "$TOKEN_SECRET" --limit "$UPLOAD_LIMIT" \
    --announce-file "$TOKEN_ANNOUNCE_FILE" \
    --log "$TH_TMP/faults.log" --ready "$TH_TMP/component.ready" \
    </dev/null >"$TH_TMP/component.out" 2>&1 &
  echo $! >"$TH_TMP/component.pid"
}

wait_ready() { # pid file, ready file; 10 s at most
  local pid deadline=$(( $(now_ms) + 10000 ))
  pid=$(cat "$1")
  until [ -s "$2" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

start_dns_script() {
  /usr/bin/python3 "$(dirname "$self")/dns-server.py" --address "$DNS_RESOLVER" \
    --second "$DNS_SECOND" --spoof "$DNS_SPOOF" --zone "$DNS_ZONE" \
    --log "$TH_TMP/dns.log" --ready "$TH_TMP/dnsscript.ready" \
    </dev/null >"$TH_TMP/dnsscript.out" 2>&1 &
  echo $! >"$TH_TMP/dnsscript.pid"
}

wait_faults() { # name (faults, dnsscript); 10 s at most
  local pid deadline=$(( $(now_ms) + 10000 )) name=${1:-faults}
  pid=$(cat "$TH_TMP/$name.pid")
  until [ -s "$TH_TMP/$name.ready" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# ---------------------------------------------------------------------------
# ejabberd. Debian's ejabberdctl runs the server, and each of its commands, as the
# system user ejabberd (through su), so everything it reads or writes lives in that
# user's home, EJABBERD_HOME: inside the host, $TH_TMP/ejabberd is mounted over it
# (the machine's own is left alone), with the config, the Erlang cookie, the spool
# (mnesia), the logs and the uploads. epmd, which ejabberdctl needs to reach the node,
# is ours, on 127.0.0.1. The set-up (accounts, rooms) goes through ejabberd's admin
# API, open to loopback callers on the HTTPS listener: each ejabberdctl command starts
# an Erlang VM (0.2 s), and 23.01's ejabberdctl cannot create a room with options.
#
# What a test writer must know, where ejabberd differs from Prosody:
# - ejabberd.test stores a message to an offline account (mod_offline) and delivers it
#   at that account's next login: a test that sends to an account nobody is logged in
#   as leaves it for the next receiver of that account (get_offline_count through
#   PARLEY_TEST_EJABBERD_API tells). A message to an account that does not exist comes
#   back as an error, service-unavailable.
# - It offers SCRAM-SHA-1-PLUS (channel binding) besides SCRAM-SHA-1 and PLAIN.
# - Its upload service's disco#info lists urn:xmpp:http:upload:0 and the older
#   urn:xmpp:http:upload and eu:siacs:conversations:http:upload, with a max-file-size
#   form for the first two. Its slots carry no headers; a file over the limit gets
#   not-acceptable (with file-too-large and max-file-size); a GET's Content-Type comes
#   from the file name, not from the PUT.
# - Its disco#items list conference., pubsub., restricted. and upload.ejabberd.test.
# - Joining a missing room of the restricted service is refused with forbidden (Prosody:
#   not-allowed). The set-up's rooms have no affiliation but their owner's.
# - A stranger reading a PEP node that is not open gets
#   presence-subscription-required (with not-authorized; Prosody: forbidden).
# - Stream management (XEP-0198) is on, with resumption, as are vCards and a pubsub
#   service.
# - Its log is at info level: logins ("Accepted c2s SCRAM-SHA-1-PLUS authentication for
#   sender@ejabberd.test by mnesia backend from 127.0.0.1": no resource) and closes
#   ("Closing c2s session for sender@ejabberd.test/RESOURCE: " and why), not stanzas.
# ---------------------------------------------------------------------------
ejabberd_ctl() {
  ejabberdctl --config-dir "$EJABBERD_HOME" --spool "$EJABBERD_HOME/spool" \
    --logs "$EJABBERD_HOME/logs" --node "$EJABBERD_NODE" "$@"
}

write_ejabberd_config() {
  local d=$TH_TMP/ejabberd h=$EJABBERD_HOME a=$EJABBERD_ADDRESS
  mkdir -p "$d/spool" "$d/logs" "$d/upload"
  cat "$TH_TMP/certs/ejabberd.pem" "$TH_TMP/certs/ejabberd.key" >"$d/ejabberd.pem"
  cp "$TH_TMP/certs/ca.pem" "$d/ca.pem"
  head -c 512 /dev/urandom | tr -dc 'A-Z' | head -c 20 >"$d/.erlang.cookie"
  # ejabberdctl reads this as shell.
  cat >"$d/ejabberdctl.cfg" <<CFG
ERL_OPTIONS="-env ERL_CRASH_DUMP_BYTES 0 -kernel inet_dist_use_interface {127,0,0,1}"
EJABBERD_PID_PATH=$h/ejabberd.pid
EJABBERD_BYPASS_WARNINGS=true
CFG
  # Names come from the files alone: ejabberd looks none up.
  printf '{lookup, ["file"]}.\n{host, {127,0,0,1}, ["localhost"]}.\n' >"$d/inetrc"
  local stock="" stock_host=""
  if active ejstock; then stock=${V_DOMAIN[ejstock]} stock_host="  - \"$stock\""; fi
  cat >"$d/ejabberd.yml" <<CFG
# Generated for one test run.
hosts:
  - "$EJABBERD_DOMAIN"
  - "$EJABBERD_RESTRICTED_HOST"
$stock_host
loglevel: info
log_rotate_count: 0
certfiles:
  - "$h/ejabberd.pem"
ca_file: "$h/ca.pem"
acme:
  auto: false
# c2s only, on the test address: no federation.
s2s_access: none
listen:
  - port: 5222
    ip: "$a"
    module: ejabberd_c2s
    starttls_required: true
    max_stanza_size: 262144
    shaper: c2s_shaper
  - port: $DIRECT_TLS_PORT
    ip: "$a"
    module: ejabberd_c2s
    tls: true
    max_stanza_size: 262144
    shaper: c2s_shaper
  - port: $EJABBERD_HTTPS_PORT
    ip: "$a"
    module: ejabberd_http
    tls: true
    request_handlers:
      /upload: mod_http_upload
      /api: mod_http_api
auth_password_format: scram
disable_sasl_mechanisms:
  - "digest-md5"
  - "x-oauth2"
acl:
  local:
    user_regexp: ""
access_rules:
  local:
    allow: local
# Unthrottled, as Prosody is: no shaper on c2s, sessions enough (but on the stock
# domain, below).
shaper:
  normal:
    rate: 3000
    burst_size: 20000
shaper_rules:
  c2s_shaper: none
  max_user_sessions: 1000
# The admin API, for the set-up and for tests, from anything in the host; restarts
# go through PARLEY_TEST_EJABBERD_CTL.
api_permissions:
  "test host":
    who:
      ip: 127.0.0.0/8
    what:
      - "*"
      - "!stop"
      - "!restart"
      - "!halt"
# The modules' own defaults unless given (mod_offline keeps any number of messages,
# mod_stream_mgmt resumes streams for 300 s).
modules:
  mod_disco: {}
  mod_roster: {}
  mod_ping: {}
  mod_caps: {}
  mod_offline: {}
  mod_stream_mgmt: {}
  mod_vcard: {}
  mod_http_api: {}
  mod_admin_extra: {}
  # Items as large as a stanza may carry (256 KiB), as on Prosody: the module's own
  # limit, 250000 bytes of the item's Erlang form, refuses a 225 KB device list of
  # 9,000 ids with payload-too-big. Forced on every node (PEP nodes do not take
  # default_node_config); their other options are the publisher's.
  mod_pubsub:
    plugins:
      - flat
      - pep
    force_node_config:
      "*":
        max_payload_size: 4194304
  mod_muc:
    host: "$EJABBERD_MUC_DOMAIN"
    access_create: local
    default_room_options:
      persistent: true
      public: true
      mam: false
  mod_muc_admin: {}
  mod_http_upload:
    put_url: "https://$EJABBERD_UPLOAD_SERVICE:$EJABBERD_HTTPS_PORT/upload"
    get_url: "https://$EJABBERD_UPLOAD_SERVICE:$EJABBERD_HTTPS_PORT/upload"
    docroot: "$h/upload"
    max_size: $UPLOAD_LIMIT
# A host's modules replace these: the restricted host has its chat service only.
host_config:
  "$EJABBERD_RESTRICTED_HOST":
    modules:
      mod_muc:
        host: "$EJABBERD_RESTRICTED_MUC_DOMAIN"
        access_create: none
CFG
  # The stock domain: the limits of Debian's /etc/ejabberd/ejabberd.yml (reading
  # from each client at 3000 bytes/s after a first 20000, 10 sessions an account, 100
  # stored messages), its stream management, and no chat or upload service.
  [ -z "$stock" ] || cat >>"$d/ejabberd.yml" <<CFG
  "$stock":
    shaper_rules:
      c2s_shaper: normal
      max_user_sessions: 10
      max_user_offline_messages: 100
    modules:
      mod_disco: {}
      mod_roster: {}
      mod_ping: {}
      mod_caps: {}
      mod_offline:
        access_max_user_messages: max_user_offline_messages
      mod_stream_mgmt:
        resend_on_timeout: if_offline
      mod_vcard: {}
      mod_pubsub:
        plugins:
          - flat
          - pep
CFG
  chown -R ejabberd:ejabberd "$d"
  chmod 600 "$d/ejabberd.pem" "$d/.erlang.cookie"
  chmod 700 "$d"
  mount --bind "$d" "$h"
  # The stop and start of tests that restart the server (PARLEY_TEST_EJABBERD_CTL).
  printf '#!/bin/sh\n# stop | start: the test host'"'"'s ejabberd, same config and spool.\nTH_TMP=%q exec bash %q --ejabberd-ctl "$@"\n' \
    "$TH_TMP" "$self" >"$TH_TMP/ejabberd-ctl"
  chmod 755 "$TH_TMP/ejabberd-ctl"
}

# A process that is still there (not gone, not a zombie).
running() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# An admin API call (JSON arguments): prints the result, fails on an HTTP error.
ejabberd_api() { # command, JSON
  /usr/bin/python3 - "$EJABBERD_ADDRESS:$EJABBERD_HTTPS_PORT" "$TH_TMP/certs/ca.pem" "$@" <<'PY'
import json, ssl, sys, urllib.request
api, ca, command, args = sys.argv[1:5]
opener = urllib.request.build_opener(
    urllib.request.ProxyHandler({}),
    urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca)))
request = urllib.request.Request("https://%s/api/%s" % (api, command), data=args.encode(),
                                 headers={"Content-Type": "application/json"})
with opener.open(request, timeout=5) as r:
    print(r.read().decode())
PY
}

# Starts ejabberd and returns once it takes logins (15 s at most).
ejabberd_start() {
  local pidfile=$EJABBERD_HOME/ejabberd.pid pid deadline=$(( $(now_ms) + 15000 ))
  if [ -s "$pidfile" ] && running "$(cat "$pidfile")"; then
    echo "ejabberd is running already (pid $(cat "$pidfile"))" >&2
    return 1
  fi
  rm -f "$pidfile"
  ejabberd_ctl start </dev/null >>"$EJABBERD_HOME/logs/ctl.log" 2>&1 ||
    { tail -n 5 "$EJABBERD_HOME/logs/ctl.log" >&2; return 1; }
  until [ -s "$pidfile" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || { echo "ejabberd wrote no pid file" >&2; return 1; }
    sleep 0.05
  done
  pid=$(cat "$pidfile")
  # "started" once ejabberd's start is complete: modules, then listeners.
  until ejabberd_api status '{}' 2>/dev/null | grep -q 'is started'; do
    running "$pid" || { echo "ejabberd ended" >&2; return 1; }
    [ "$(now_ms)" -lt "$deadline" ] || { echo "ejabberd did not start" >&2; return 1; }
    sleep 0.1
  done
  wait_listening "$pid" "$EJABBERD_ADDRESS:5222" "$EJABBERD_ADDRESS:$DIRECT_TLS_PORT"
}

# Stops ejabberd (SIGTERM: Erlang's orderly stop) and returns once it is gone.
ejabberd_stop() {
  local pidfile=$EJABBERD_HOME/ejabberd.pid pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    echo "ejabberd did not stop in 15 s: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
    while running "$pid"; do sleep 0.05; done
  fi
  rm -f "$pidfile"
}

# The accounts (the same passwords as Prosody's) and the rooms, owned by "other".
ejabberd_provision() {
  local domains=$EJABBERD_DOMAIN
  ! active ejstock || domains+=",${V_DOMAIN[ejstock]}"
  /usr/bin/python3 - "$EJABBERD_ADDRESS:$EJABBERD_HTTPS_PORT" "$TH_TMP/certs/ca.pem" \
    "$EJABBERD_DOMAIN" "$EJABBERD_MUC_DOMAIN" "$domains" "${ACCOUNTS[@]}" <<'PY'
import json, os, ssl, sys, urllib.request
api, ca, domain, service, domains = sys.argv[1:6]
opener = urllib.request.build_opener(
    urllib.request.ProxyHandler({}),
    urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca)))
def call(command, want=0, **args):
    request = urllib.request.Request("https://%s/api/%s" % (api, command),
                                     data=json.dumps(args).encode(),
                                     headers={"Content-Type": "application/json"})
    with opener.open(request, timeout=5) as r:
        got = json.loads(r.read())
    if want is not None and got != want:
        sys.exit("ejabberd API %s %s: %r" % (command, args.get("name", ""), got))
for host in domains.split(","):
    for user in sys.argv[6:]:
        call("register", None, user=user, host=host,
             password=os.environ["PARLEY_TEST_%s_PASSWORD" % user.upper()])
rooms = {"open": {}, "members": {"members_only": "true"},
         "secret": {"password_protected": "true",
                    "password": os.environ["PARLEY_TEST_EJABBERD_ROOM_PASSWORD"]}}
for name, options in rooms.items():
    call("create_room_with_opts", name=name, service=service, host=domain,
         options=[{"name": k, "value": v} for k, v in options.items()])
    call("set_room_affiliation", name=name, service=service, jid="other@" + domain,
         affiliation="owner")
PY
}

# Brings ejabberd up with epmd, then makes its accounts and rooms; run in the
# background beside Prosody's start.
ejabberd_up() {
  epmd -address 127.0.0.1 </dev/null >"$TH_TMP/epmd.out" 2>&1 &
  echo $! >"$TH_TMP/epmd.pid"
  local deadline=$(( $(now_ms) + 5000 ))
  until epmd -names >/dev/null 2>&1; do
    [ "$(now_ms)" -lt "$deadline" ] || { echo "epmd did not start" >&2; return 1; }
    sleep 0.02
  done
  ejabberd_start && ejabberd_provision
}

# check helpers: the SRV targets of a name, in priority order, are "host:port ...".
srv_is() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import asyncio, sys, aiodns
async def main():
    r = await aiodns.DNSResolver(nameservers=["127.0.0.1"]).query(sys.argv[1], "SRV")
    got = ["%s:%d" % (x.host, x.port) for x in sorted(r, key=lambda x: x.priority)]
    sys.exit(0 if got == sys.argv[2:] else 1)
asyncio.run(main())
PY
}

# A TCP connect to host port ends as $3: ok, refused or timeout (0.3 s).
# fault_probe.py's walk of a domain (stage tls, 1 s a step) got features and
# <proceed/>, then the handshake ended as given.
fault_probe_is() { # domain, handshake outcome, probe command
  local domain=$1 want=$2
  shift 2
  "$@" "$domain" --stage tls --wait 1 | "$PARLEY_TEST_PYTHON" -c '
import json, sys
r = json.load(sys.stdin)
sys.exit(0 if (r.get("features"), r.get("proceed"), r.get("handshake")) == ("ok", "ok", sys.argv[1]) else 1)' "$want"
}

connect_is() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import socket, sys
host, port, want = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    socket.create_connection((host, port), timeout=0.3).close()
    got = "ok"
except ConnectionRefusedError:
    got = "refused"
except TimeoutError:
    got = "timeout"
sys.exit(0 if got == want else 1)
PY
}

# The resolver at $1 takes a query on UDP and TCP and answers neither in 0.3 s.
dns_is_silent() {
  "$PARLEY_TEST_PYTHON" - "$1" <<'PY'
import select, socket, struct, sys
query = struct.pack(">HHHHHH", 0x5054, 0x0100, 1, 0, 0, 0) + b"\x09localhost\x00\x00\x01\x00\x01"
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.sendto(query, (sys.argv[1], 53))
t = socket.create_connection((sys.argv[1], 53), timeout=0.3)
t.sendall(struct.pack(">H", len(query)) + query)
readable, _, _ = select.select([u, t], [], [], 0.3)
sys.exit(1 if readable else 0)
PY
}

# The scripted resolver at $1 answers the SRV query of _xmpp-client._tcp.$2 over UDP
# and over TCP with the one target $3, port 5222.
dns_script_is() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import socket, struct, sys
server, domain, want = sys.argv[1:4]
name = b"".join(bytes([len(l)]) + l.encode() for l in ("_xmpp-client._tcp." + domain).split("."))
query = struct.pack(">HHHHHH", 0x5055, 0x0100, 1, 0, 0, 0) + name + b"\0\0\x21\0\x01"
def target(reply):
    assert reply[:2] == query[:2] and struct.unpack(">H", reply[6:8])[0] == 1, reply
    rr = reply[len(query) + 12:]  # after the owner pointer and the fixed fields
    prio, weight, port = struct.unpack(">HHH", rr[:6])
    labels, p = [], 6
    while rr[p]:
        labels.append(rr[p + 1:p + 1 + rr[p]].decode()); p += 1 + rr[p]
    return "%s:%d" % (".".join(labels), port)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(1)
u.connect((server, 53))
u.send(query)
t = socket.create_connection((server, 53), timeout=1)
t.sendall(struct.pack(">H", len(query)) + query)
n = struct.unpack(">H", t.recv(2, socket.MSG_WAITALL))[0]
ok = target(u.recv(4096)) == target(t.recv(n, socket.MSG_WAITALL)) == want + ":5222"
sys.exit(0 if ok else 1)
PY
}

# An upload as the sender of domain $1 (the slixmpp fixture) finds the service $2
# ("-": none in the domain's disco items, and nothing more) and ends as $3: "ok" (the service
# advertises $4 bytes, the slot's URLs are https, the PUT gets 201 and a GET the
# same bytes back) or the status the PUT got.
upload_is() {
  "$PARLEY_TEST_PYTHON" - "$(dirname "$self")/../tests/testthat/fixtures" "$@" <<'PY'
import json, os, subprocess, sys, tempfile
fixtures, domain, service = sys.argv[1:4]
want, limit = (sys.argv[4:] + ["", ""])[:2]
sys.path.insert(0, fixtures)
from receiver import https_open
data = os.urandom(1000)
with tempfile.NamedTemporaryFile(suffix=".bin") as f:
    f.write(data)
    f.flush()
    r = json.loads(subprocess.run(
        [sys.executable, os.path.join(fixtures, "xmpp_send.py"), "--jid", "sender@" + domain,
         "--password", os.environ["PARLEY_TEST_SENDER_PASSWORD"], "--upload", f.name],
        check=True, capture_output=True).stdout)
if r["service"] != (None if service == "-" else service):
    sys.exit(1)
if service == "-":
    sys.exit(0)
slot = r["slot"]
assert slot["put"].startswith("https://") and slot["get"].startswith("https://"), slot
if want != "ok":
    sys.exit(0 if r["put_status"] == int(want) else 1)
assert r["max_file_size"] == int(limit) and r["put_status"] == 201, r
with https_open(slot["get"]) as response:
    sys.exit(0 if response.read() == data else 1)
PY
}

# The HTTPS server at $1 port $2, as $3, reads a PUT and sends nothing back in 0.5 s.
https_stalls() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import socket, ssl, sys
host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
with socket.create_connection((host, port), timeout=2) as s:
    t = ctx.wrap_socket(s, server_hostname=name)
    t.sendall(b"PUT /check HTTP/1.1\r\nHost: %s\r\nContent-Length: 1\r\n\r\nx" % name.encode())
    # Not select(): TLS 1.3 session tickets make the socket readable.
    t.settimeout(0.5)
    try:
        t.recv(1)
    except TimeoutError:
        sys.exit(0)
    sys.exit(1)
PY
}

# A slot from the service of domain $1 puts its secret $2 in the PUT URL alone.
token_slot_is() {
  "$PARLEY_TEST_PYTHON" - "$(dirname "$self")/../tests/testthat/fixtures" "$@" <<'PY'
import json, os, subprocess, sys, tempfile
fixtures, domain, secret = sys.argv[1:4]
with tempfile.NamedTemporaryFile(suffix=".bin") as f:
    f.write(b"x")
    f.flush()
    r = json.loads(subprocess.run(
        [sys.executable, os.path.join(fixtures, "xmpp_send.py"), "--jid", "sender@" + domain,
         "--password", os.environ["PARLEY_TEST_SENDER_PASSWORD"], "--upload", f.name],
        check=True, capture_output=True).stdout)
slot = r["slot"]
sys.exit(0 if "?token=" + secret in slot["put"] and secret not in slot["get"] else 1)
PY
}

# The service of domain $1 states $3 bytes as its limit, and while file $2 says -5, -5.
token_states_limit() {
  "$PARLEY_TEST_PYTHON" - "$(dirname "$self")/../tests/testthat/fixtures" "$@" <<'PY'
import json, os, subprocess, sys, tempfile
fixtures, domain, announce, limit = sys.argv[1:5]
def stated():
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(b"x")
        f.flush()
        return json.loads(subprocess.run(
            [sys.executable, os.path.join(fixtures, "xmpp_send.py"), "--jid", "sender@" + domain,
             "--password", os.environ["PARLEY_TEST_SENDER_PASSWORD"], "--upload", f.name],
            check=True, capture_output=True).stdout)["max_file_size"]
before = stated()
with open(announce, "w") as f:
    f.write("-5\n")
try:
    odd = stated()
finally:
    os.unlink(announce)
sys.exit(0 if (before, odd, stated()) == (int(limit), -5, int(limit)) else 1)
PY
}

# The HTTPS server at $1 port $2 shows a certificate for $3 that the test CA verifies.
https_cert_is() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import socket, ssl, sys
host, port, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
with socket.create_connection((host, port), timeout=2) as s:
    ctx.wrap_socket(s, server_hostname=name).close()
PY
}

# No SRV record of name $1.
srv_absent() {
  "$PARLEY_TEST_PYTHON" - "$1" <<'PY'
import asyncio, sys, aiodns
async def main():
    try:
        await aiodns.DNSResolver(nameservers=["127.0.0.1"]).query(sys.argv[1], "SRV")
    except aiodns.error.DNSError:
        sys.exit(0)
    sys.exit(1)
asyncio.run(main())
PY
}

# A client that opens a plaintext XMPP stream at $1 port $2 is closed (FIN or RST)
# within a second, before it was sent a single byte.
closes_plaintext() {
  "$PARLEY_TEST_PYTHON" - "$@" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)
s.sendall(b"<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
          b"xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
try:
    got = s.recv(1)
except ConnectionResetError:
    got = b""
sys.exit(0 if got == b"" else 1)
PY
}

# Direct TLS: Prosody's port, the set-ups reached through _xmpps-client records,
# and the half-dead SRV targets. Called from self_check, with its check().
direct_tls_checks() {
  local a d v p=$DIRECT_TLS_PORT
  for a in 127.0.0.1 ::1; do
    CHECK_NAME="Prosody serves Direct TLS on [$a]:$p as localhost (test CA)"
    check https_cert_is "$a" "$p" localhost
  done
  CHECK_NAME="a plaintext stream at 127.0.0.1:$p is closed before any byte comes back"
  check closes_plaintext 127.0.0.1 "$p"
  for v in directtls dtrogue halfdead alldead afterlogin; do
    active "$v" || continue
    d=${V_DOMAIN[$v]}
    CHECK_NAME="$d has no address"; check bash -c "! getent hosts $d"
  done
  if active directtls; then
    d=${V_DOMAIN[directtls]}
    CHECK_NAME="SRV _xmpps-client._tcp.$d -> xmpp.$d:$p"; check srv_is "_xmpps-client._tcp.$d" "xmpp.$d:$p"
    CHECK_NAME="no SRV _xmpp-client._tcp.$d"; check srv_absent "_xmpp-client._tcp.$d"
    CHECK_NAME="Direct TLS at 127.0.0.1:$p shows a certificate for $d (test CA)"
    check https_cert_is 127.0.0.1 "$p" "$d"
  fi
  if active dtrogue; then
    d=${V_DOMAIN[dtrogue]}
    CHECK_NAME="SRV _xmpps-client._tcp.$d -> xmpp.$d:$p"; check srv_is "_xmpps-client._tcp.$d" "xmpp.$d:$p"
    CHECK_NAME="Direct TLS at 127.0.0.1:$p shows $d a certificate the test CA does not verify"
    check bash -c "! openssl s_client -connect 127.0.0.1:$p -servername $d -verify_return_error \
      -CAfile '$PARLEY_TEST_CA_FILE' </dev/null"
    CHECK_NAME="... one the rogue CA does verify"
    check bash -c "openssl s_client -connect 127.0.0.1:$p -servername $d -verify_return_error \
      -verify_hostname $d -CAfile '$TH_TMP/certs/rogue-ca.pem' </dev/null"
  fi
  if active halfdead; then
    d=${V_DOMAIN[halfdead]}
    CHECK_NAME="SRV _xmpps-client._tcp.$d -> dt.$d:${HD_PORT[hddirect]}"
    check srv_is "_xmpps-client._tcp.$d" "dt.$d:${HD_PORT[hddirect]}"
    CHECK_NAME="SRV _xmpp-client._tcp.$d -> silent.$d, then closing.$d, then xmpp.$d (5222)"
    check srv_is "_xmpp-client._tcp.$d" "silent.$d:5222" "closing.$d:5222" "xmpp.$d:5222"
  fi
  if active alldead; then
    d=${V_DOMAIN[alldead]}
    CHECK_NAME="SRV _xmpps-client._tcp.$d -> dt.$d:${HD_PORT[hddirect]}"
    check srv_is "_xmpps-client._tcp.$d" "dt.$d:${HD_PORT[hddirect]}"
    CHECK_NAME="SRV _xmpp-client._tcp.$d -> closing.$d, then down.$d (5222, nothing listens)"
    check srv_is "_xmpp-client._tcp.$d" "closing.$d:5222" "down.$d:5222"
    CHECK_NAME="down.$d: ${F_ADDR[srvfallback]}:5222 refuses"
    check connect_is "${F_ADDR[srvfallback]}" 5222 refused
  fi
  if active afterlogin; then
    d=${V_DOMAIN[afterlogin]}
    CHECK_NAME="SRV _xmpp-client._tcp.$d -> reset.$d, then xmpp.$d (5222)"
    check srv_is "_xmpp-client._tcp.$d" "reset.$d:5222" "xmpp.$d:5222"
  fi
  if listeners_needed; then
    for v in "${HALFDEAD[@]}"; do
      CHECK_NAME="$v: ${HD_KIND[$v]} fault server listens on ${HD_ADDR[$v]}:${HD_PORT[$v]}"
      check connect_is "${HD_ADDR[$v]}" "${HD_PORT[$v]}" ok
    done
  fi
}

# A server of its own address (ejabberd, Prosody 13): its names, listeners and
# certificates, every account's login (STARTTLS, and Direct TLS once) and its upload
# service. Called with self_check's check() and a `probe` command in scope.
server_checks() { # label address domain https-port upload-service
  local label=$1 a=$2 d=$3 https=$4 upload=$5 name p u var
  for name in "$d" "$upload"; do
    CHECK_NAME="$name resolves to $a only"
    check test "$(getent ahosts "$name" | awk '$2 == "STREAM" { print $1 }' | xargs)" = "$a"
  done
  for p in 5222 "$DIRECT_TLS_PORT" "$https"; do
    CHECK_NAME="$label listens on $a:$p"; check connect_is "$a" "$p" ok
  done
  CHECK_NAME="$label: STARTTLS at $a:5222 shows a certificate for $d (test CA)"
  check bash -c "printf '' | timeout 5 openssl s_client -starttls xmpp -xmpphost $d -servername $d \
    -verify_return_error -verify_hostname $d -CAfile '$PARLEY_TEST_CA_FILE' -connect $a:5222"
  CHECK_NAME="$label: Direct TLS at $a:$DIRECT_TLS_PORT shows a certificate for $d (test CA)"
  check https_cert_is "$a" "$DIRECT_TLS_PORT" "$d"
  CHECK_NAME="$label: a plaintext stream at $a:$DIRECT_TLS_PORT is closed before any byte comes back"
  check closes_plaintext "$a" "$DIRECT_TLS_PORT"
  CHECK_NAME="$label: HTTPS at $a:$https as $upload (test CA)"
  check https_cert_is "$a" "$https" "$upload"
  CHECK_NAME="$label: STARTTLS is required (slixmpp sees it offered as required)"
  check bash -c "'$PARLEY_TEST_PYTHON' '$(dirname "$self")/../tests/testthat/fixtures/xmpp_send.py' \
    --jid sender@$d --password unused --features --plaintext-ok | grep -q '\"starttls_required\": true'"
  for u in "${ACCOUNTS[@]}"; do
    var="PARLEY_TEST_${u^^}_PASSWORD"
    CHECK_NAME="$label: $u@$d logs in (slixmpp, STARTTLS)"
    check "${probe[@]}" --jid "$u@$d" --password "${!var}"
  done
  CHECK_NAME="$label: sender@$d logs in over Direct TLS at $a:$DIRECT_TLS_PORT"
  check "${probe[@]}" --jid "sender@$d" --password "$PARLEY_TEST_SENDER_PASSWORD" \
    --direct-tls --server "$a:$DIRECT_TLS_PORT"
  CHECK_NAME="$label: a wrong password is refused"
  check bash -c '! "$@"' - "${probe[@]}" --jid "sender@$d" --password "x$PARLEY_TEST_SENDER_PASSWORD"
  CHECK_NAME="$upload: listed for $d, $UPLOAD_LIMIT bytes at most, https slot, PUT then GET"
  check upload_is "$d" "$upload" ok "$UPLOAD_LIMIT"
}

# ejabberd: its names, listeners and certificates, every account's login (STARTTLS,
# and Direct TLS once) and its upload service. Called from self_check, with its check().
ejabberd_checks() {
  # Not n: check() counts with self_check's.
  local a=$EJABBERD_ADDRESS d=$EJABBERD_DOMAIN p name u var
  local probe=("$PARLEY_TEST_PYTHON" "$(dirname "$self")/test-host-check/xmpp_probe.py")
  server_checks ejabberd "$a" "$d" "$EJABBERD_HTTPS_PORT" "$EJABBERD_UPLOAD_SERVICE"
  CHECK_NAME="ejabberd: nothing on 127.0.0.1:$EJABBERD_HTTPS_PORT"; check connect_is 127.0.0.1 "$EJABBERD_HTTPS_PORT" refused
  if active ejstock; then
    d=${V_DOMAIN[ejstock]}
    CHECK_NAME="$d resolves to $a only"
    check test "$(getent ahosts "$d" | awk '$2 == "STREAM" { print $1 }' | xargs)" = "$a"
    CHECK_NAME="ejabberd: STARTTLS at $a:5222 shows a certificate for $d (test CA)"
    check bash -c "printf '' | timeout 5 openssl s_client -starttls xmpp -xmpphost $d -servername $d \
      -verify_return_error -verify_hostname $d -CAfile '$PARLEY_TEST_CA_FILE' -connect $a:5222"
    for u in sender receiver; do
      var="PARLEY_TEST_${u^^}_PASSWORD"
      CHECK_NAME="ejabberd: $u@$d logs in (slixmpp, STARTTLS)"
      check "${probe[@]}" --jid "$u@$d" --password "${!var}"
    done
    CHECK_NAME="$d: no upload service"; check upload_is "$d" -
  fi
}

# Prosody 13 and the stock Prosody: names, listeners, certificates, logins (every
# account on Prosody 13, STARTTLS and Direct TLS), Prosody 13's upload service, and
# how fast the stock one reads a client. Called from self_check, with its check().
prosody_others_checks() {
  local a d p u v var
  local probe=("$PARLEY_TEST_PYTHON" "$(dirname "$self")/test-host-check/xmpp_probe.py")
  if active prosody13; then
    a=$PROSODY13_ADDRESS d=$PROSODY13_DOMAIN
    server_checks "Prosody 13" "$a" "$d" "$PROSODY13_HTTPS_PORT" "$PROSODY13_UPLOAD_SERVICE"
    local fd
    for v in "${P13_FAULTS[@]}"; do
      a=${P13F_ADDR[$v]} p=${P13F_PORT[$v]} fd=$v.$P13_FAULT_ZONE
      CHECK_NAME="$fd resolves to $a only"
      check test "$(getent ahosts "$fd" | awk '$2 == "STREAM" { print $1 }' | xargs)" = "$a"
      if [ "${P13F_KIND[$v]}" = dropsyn ]; then
        CHECK_NAME="Prosody 13's $v: a connect to $a:$p hangs (SYNs dropped)"; check connect_is "$a" "$p" timeout
      else
        CHECK_NAME="Prosody 13's $v: ${P13F_KIND[$v]} fault server listens on $a:$p"; check connect_is "$a" "$p" ok
      fi
    done
    # The relays lead to Prosody 13, which serves their domains: STARTTLS is offered
    # and proceeds, then the fault.
    local fp=("$PARLEY_TEST_PYTHON" "$(dirname "$self")/../tests/testthat/fixtures/fault_probe.py")
    CHECK_NAME="Prosody 13's tlsclose: features and <proceed/> from tlsclose.$P13_FAULT_ZONE, then a close at the handshake"
    check fault_probe_is "tlsclose.$P13_FAULT_ZONE" eof "${fp[@]}"
    CHECK_NAME="Prosody 13's tlsstall: features and <proceed/> from tlsstall.$P13_FAULT_ZONE, then no handshake"
    check fault_probe_is "tlsstall.$P13_FAULT_ZONE" timeout "${fp[@]}"
    for v in "${P13_FAULTS[@]}"; do
      CHECK_NAME="Prosody 13: sender@$v.$P13_FAULT_ZONE logs in at $PROSODY13_ADDRESS:5222 itself"
      check "${probe[@]}" --jid "sender@$v.$P13_FAULT_ZONE" --password "$PARLEY_TEST_SENDER_PASSWORD" \
        --server "$PROSODY13_ADDRESS:5222"
    done
  fi
  if active prosodystock; then
    a=$PROSODY_STOCK_ADDRESS d=$PROSODY_STOCK_DOMAIN
    CHECK_NAME="$d resolves to $a only"
    check test "$(getent ahosts "$d" | awk '$2 == "STREAM" { print $1 }' | xargs)" = "$a"
    CHECK_NAME="stock Prosody: STARTTLS at $a:5222 shows a certificate for $d (test CA)"
    check bash -c "printf '' | timeout 5 openssl s_client -starttls xmpp -xmpphost $d -servername $d \
      -verify_return_error -verify_hostname $d -CAfile '$PARLEY_TEST_CA_FILE' -connect $a:5222"
    CHECK_NAME="stock Prosody: no Direct TLS (as stock): $a:$DIRECT_TLS_PORT refuses"
    check connect_is "$a" "$DIRECT_TLS_PORT" refused
    for u in sender receiver; do
      var="PARLEY_TEST_${u^^}_PASSWORD"
      CHECK_NAME="stock Prosody: $u@$d logs in (slixmpp, STARTTLS)"
      check "${probe[@]}" --jid "$u@$d" --password "${!var}"
    done
    # 10 kB/s after a first 20 kB: 18 s for 200 kB; localhost reads it at once.
    CHECK_NAME="stock Prosody reads a 200 kB burst from slixmpp in 15 to 30 s (throttled)"
    check burst_takes "sender@$d" 15 30
    if active normal; then
      CHECK_NAME="... and localhost in under 1 s (not throttled)"
      check burst_takes sender@localhost 0 1
    fi
  fi
}

# A 200 kB burst from $1 (xmpp_probe.py --burst) takes from $2 to $3 seconds.
burst_takes() {
  local s
  s=$("$PARLEY_TEST_PYTHON" "$(dirname "$self")/test-host-check/xmpp_probe.py" --jid "$1" \
    --password "$PARLEY_TEST_SENDER_PASSWORD" --burst 200000 |
    "$PARLEY_TEST_PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["seconds"])') || return 1
  echo "$1: ${s} s"
  awk -v s="$s" -v lo="$2" -v hi="$3" 'BEGIN { exit !(s >= lo && s < hi) }'
}

self_check() {
  local v d t0 t1 n=0 out=$TH_TMP/checks pids=()
  # Checks run side by side (some wait for a timeout); results print in order.
  mkdir -p "$out"
  check() {
    n=$((n + 1))
    { if "$@" >/dev/null 2>&1; then echo "  ok:   $CHECK_NAME"; else echo "  FAIL: $CHECK_NAME"; fi; } \
      >"$out/$(printf %03d $n)" &
    pids+=($!)
  }
  echo "test-host: checks"
  CHECK_NAME="only lo in the namespace"; check test "$(ip -o link show | awk -F': ' '{print $2}')" = lo
  CHECK_NAME="no route leaves the namespace"
  check bash -c '[ -z "$(ip -4 route show)" ] && ! ip -6 route show | grep -qv "^::1 "'
  CHECK_NAME="localhost resolves to 127.0.0.1 and ::1"
  check bash -c 'getent ahosts localhost | grep -q "^127.0.0.1 " && getent ahosts localhost | grep -q "^::1 "'
  t0=$(now_ms)
  CHECK_NAME="a name outside the test domains does not resolve"; check bash -c '! getent hosts example.com'
  t1=$(now_ms)
  CHECK_NAME="... and fails fast ($((t1 - t0)) ms)"; check test $((t1 - t0)) -lt 1000
  local srv
  for v in "${ACTIVE[@]}"; do
    case $v in directtls|dtrogue|halfdead|alldead|afterlogin) continue ;; esac  # checked below
    d=${V_DOMAIN[$v]}
    # The SRV records of the set-up's dnsmasq lines, by priority, as target:port.
    srv=$(printf '%s\n' "${V_DNS[$v]}" | awk -F'[=,]' '$1 == "srv-host" { print $5, $3 ":" $4 }' \
      | sort -n | awk '{ print $2 }' | xargs)
    if [ -n "$srv" ]; then
      CHECK_NAME="$d has no address"; check bash -c "! getent hosts $d"
      CHECK_NAME="SRV _xmpp-client._tcp.$d -> ${srv// /, then }"
      # shellcheck disable=SC2086
      check srv_is "_xmpp-client._tcp.$d" $srv
    elif [ "$v" = normal ]; then
      :
    elif [ -z "${V_DNS[$v]}" ]; then
      CHECK_NAME="$d does not resolve"; check bash -c "! getent hosts $d"
    else
      CHECK_NAME="$d resolves"; check getent hosts "$d"
    fi
  done
  local p
  for p in "${PORTS[@]}"; do
    CHECK_NAME="Prosody listens on 127.0.0.1:$p and [::1]:$p"
    check bash -c "exec 3<>/dev/tcp/127.0.0.1/$p && exec 4<>/dev/tcp/::1/$p"
  done
  local a
  for v in "${ACTIVE[@]}"; do
    [ -n "${F_KIND[$v]:-}" ] || continue
    a=${F_ADDR[$v]}; p=${F_PORT[$v]}
    case ${F_KIND[$v]} in
      dropsyn) CHECK_NAME="$v: a connect to $a:$p hangs (SYNs dropped)"; check connect_is "$a" "$p" timeout ;;
      none) CHECK_NAME="$v: $a:$p refuses"; check connect_is "$a" "$p" refused ;;
      *) CHECK_NAME="$v: ${F_KIND[$v]} fault server listens on $a:$p"; check connect_is "$a" "$p" ok ;;
    esac
    if [ "$v" = v6first ]; then
      d=$(srv_target "$v")
      CHECK_NAME="$v: $d resolves to ::1 first, then 127.0.0.1"
      check test "$(getent ahosts "$d" | awk '$2 == "STREAM" { print $1 }' | xargs)" = "::1 127.0.0.1"
      CHECK_NAME="$v: [::1]:$p refuses"; check connect_is ::1 "$p" refused
    fi
  done
  if active normal; then
    CHECK_NAME="$UPLOAD_SERVICE resolves to 127.0.0.1 and ::1"
    check test "$(getent ahosts "$UPLOAD_SERVICE" | awk '$2 == "STREAM" { print $1 }' | sort | xargs)" = "127.0.0.1 ::1"
    for a in 127.0.0.1 ::1; do
      CHECK_NAME="Prosody serves HTTPS on [$a]:$UPLOAD_PORT as $UPLOAD_SERVICE (test CA)"
      check https_cert_is "$a" "$UPLOAD_PORT" "$UPLOAD_SERVICE"
    done
    CHECK_NAME="no plain HTTP: 127.0.0.1:5280 refuses"; check connect_is 127.0.0.1 5280 refused
    CHECK_NAME="$UPLOAD_SERVICE: listed for localhost, $UPLOAD_LIMIT bytes at most, https slot, PUT then GET"
    check upload_is localhost "$UPLOAD_SERVICE" ok "$UPLOAD_LIMIT"
  fi
  if active refuse; then
    CHECK_NAME="$REFUSE_SERVICE: listed for ${V_DOMAIN[refuse]}, https slot, PUT refused with $REFUSE_STATUS"
    check upload_is "${V_DOMAIN[refuse]}" "$REFUSE_SERVICE" "$REFUSE_STATUS"
  fi
  if active stall; then
    CHECK_NAME="$STALL_SERVICE: its PUT server reads a PUT and never answers"
    check https_stalls "${F_ADDR[stall]}" "${F_PORT[stall]}" "$STALL_SERVICE"
  fi
  if active token; then
    CHECK_NAME="$TOKEN_SERVICE: listed for ${V_DOMAIN[token]}, https slot, PUT refused with $REFUSE_STATUS"
    check upload_is "${V_DOMAIN[token]}" "$TOKEN_SERVICE" "$REFUSE_STATUS"
    CHECK_NAME="$TOKEN_SERVICE: the secret is in the PUT URL's query, not in the GET URL"
    check token_slot_is "${V_DOMAIN[token]}" "$TOKEN_SECRET"
    CHECK_NAME="$TOKEN_SERVICE: states $UPLOAD_LIMIT bytes, or what its announce file says (-5)"
    check token_states_limit "${V_DOMAIN[token]}" "$TOKEN_ANNOUNCE_FILE" "$UPLOAD_LIMIT"
  fi
  if active noupload; then
    CHECK_NAME="${V_DOMAIN[noupload]}: no upload service"; check upload_is "${V_DOMAIN[noupload]}" -
  fi
  if active tls12; then
    d=${V_DOMAIN[tls12]}
    CHECK_NAME="$d: STARTTLS with TLS 1.2 (test CA), never TLS 1.3"
    check bash -c "printf '' | timeout 5 openssl s_client -starttls xmpp -xmpphost $d -servername $d \
        -verify_return_error -connect 127.0.0.1:5222 -tls1_2 </dev/null &&
      ! printf '' | timeout 5 openssl s_client -starttls xmpp -xmpphost $d -servername $d \
        -connect 127.0.0.1:5222 -tls1_3 </dev/null"
  fi
  direct_tls_checks
  ! active ejabberd || ejabberd_checks
  prosody_others_checks
  CHECK_NAME="the silent resolver $SILENT_RESOLVER takes queries (UDP, TCP) and never answers"
  check dns_is_silent "$SILENT_RESOLVER"
  CHECK_NAME="the scripted resolver $DNS_RESOLVER: SRV of good.$DNS_ZONE -> xmpp.$DNS_ZONE:5222 (UDP, TCP)"
  check dns_script_is "$DNS_RESOLVER" "good.$DNS_ZONE" "xmpp.$DNS_ZONE"
  wait "${pids[@]}"
  cat "$out"/*
  ! grep -q FAIL "$out"/*
}

inner() {
  trap inner_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local t0 v u
  t0=$(now_ms)
  # Some kernels start new namespaces with IPv6 off; Prosody must listen on ::1 too.
  echo 0 >/proc/sys/net/ipv6/conf/lo/disable_ipv6 2>/dev/null || true
  ip link set lo up
  read -r -a ACTIVE <<<"$TH_ACTIVE"

  # Private name service: nothing of the machine's /etc is changed.
  printf 'nameserver 127.0.0.1\n' >"$TH_TMP/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$TH_TMP/hosts"
  local f
  for f in resolv.conf hosts; do
    mount --bind "$TH_TMP/$f" "$(readlink -f "/etc/$f")"
  done

  write_dnsmasq_config
  dnsmasq --keep-in-foreground --conf-file="$TH_TMP/dnsmasq.conf" \
    </dev/null >"$TH_TMP/dnsmasq.out" 2>&1 &
  say "dnsmasq pid $!"

  start_faults
  ! active prosody13 || start_faults13
  # Random per run: the upload component's login to Prosody, the secret its
  # slots' PUT URLs carry, and the scripted chat service's login.
  COMPONENT_SECRET=$(head -c 512 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 24)
  HOSTILE_SECRET=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  TOKEN_SECRET=tok$(head -c 512 /dev/urandom | tr -dc 'A-Za-z0-9' | head -c 20)
  # Absent: token.test's service states its real limit; a test writes another there.
  TOKEN_ANNOUNCE_FILE=$TH_TMP/token-announce
  start_dns_script
  write_prosody_config
  mkdir -p "$TH_TMP/data"
  ! active prosody13 || write_prosody13_config
  ! active prosodystock || write_prosody_stock_config

  local pids=() pw var
  for u in "${ACCOUNTS[@]}"; do
    var="PARLEY_TEST_${u^^}_PASSWORD"
    export "$var=$(random_password)"
  done
  for v in "${ACTIVE[@]}"; do
    has_accounts "$v" || continue
    for u in "${ACCOUNTS[@]}"; do
      var="PARLEY_TEST_${u^^}_PASSWORD"; pw=${!var}
      prosodyctl --config "$TH_TMP/prosody.cfg.lua" register "$u" "${V_DOMAIN[$v]}" "$pw" \
        </dev/null >>"$TH_TMP/register.log" 2>&1 &
      pids+=($!)
    done
  done
  # The other Prosody processes' accounts, each with its own config and prosodyctl.
  local ctl cfg host hosts
  for v in prosody13 prosodystock; do
    active "$v" || continue
    hosts=("${V_DOMAIN[$v]}")
    if [ "$v" = prosody13 ]; then
      ctl=$PARLEY_D13_PROSODYCTL
      for u in "${P13_FAULTS[@]}"; do hosts+=("$u.$P13_FAULT_ZONE"); done
    else
      ctl=prosodyctl
    fi
    cfg=$TH_TMP/$v/prosody.cfg.lua
    for host in "${hosts[@]}"; do
      for u in "${ACCOUNTS[@]}"; do
        var="PARLEY_TEST_${u^^}_PASSWORD"; pw=${!var}
        "$ctl" --config "$cfg" register "$u" "$host" "$pw" \
          </dev/null >>"$TH_TMP/register-$v.log" 2>&1 &
        pids+=($!)
      done
    done
  done
  # Registration does not read the certificates: make them meanwhile.
  make_certs
  say "certificates made ($(( $(now_ms) - t0 )) ms)"
  if active ejabberd; then
    EJABBERD_ROOM_PASSWORD=$(random_password)
    export PARLEY_TEST_EJABBERD_ROOM_PASSWORD=$EJABBERD_ROOM_PASSWORD
    write_ejabberd_config
    ejabberd_up </dev/null >"$TH_TMP/ejabberd-up.log" 2>&1 &
    echo $! >"$TH_TMP/ejabberd-up.pid"
  fi
  for u in "${pids[@]}"; do
    wait "$u" || { cat "$TH_TMP"/register*.log >&2; die "account registration failed"; }
  done
  say "accounts registered ($(( $(now_ms) - t0 )) ms)"

  prosody --config "$TH_TMP/prosody.cfg.lua" -F </dev/null >"$TH_TMP/prosody.out" 2>&1 &
  local ppid=$!
  # The other Prosody processes, by our own record of their PIDs.
  if active prosody13; then
    "$PARLEY_D13_PROSODY" --config "$TH_TMP/prosody13/prosody.cfg.lua" \
      </dev/null >"$TH_TMP/prosody13/prosody.out" 2>&1 &
    echo $! >"$TH_TMP/prosody13.pid"
  fi
  if active prosodystock; then
    prosody --config "$TH_TMP/prosodystock/prosody.cfg.lua" -F \
      </dev/null >"$TH_TMP/prosodystock/prosody.out" 2>&1 &
    echo $! >"$TH_TMP/prosodystock.pid"
  fi
  local listen=() p
  for p in "${PORTS[@]}" "$DIRECT_TLS_PORT"; do listen+=("127.0.0.1:$p" "::1:$p"); done
  ! active normal || listen+=("127.0.0.1:$UPLOAD_PORT" "::1:$UPLOAD_PORT")
  if active hostilemuc || active token; then listen+=("127.0.0.1:$COMPONENT_PORT"); fi
  if ! wait_listening "$ppid" "${listen[@]}"; then
    cat "$TH_TMP/prosody.out" >&2; tail -n 30 "$TH_TMP/prosody.log" >&2 || true
    die "Prosody did not start"
  fi
  # mod_posix writes the pidfile; fall back to our own record of the PID.
  [ -s "$TH_TMP/prosody.pid" ] || echo "$ppid" >"$TH_TMP/prosody.pid"
  [ -s "$TH_TMP/dnsmasq.pid" ] || die "dnsmasq did not start: $(cat "$TH_TMP/dnsmasq.out")"
  say "Prosody pid $ppid listening ($(( $(now_ms) - t0 )) ms)"
  if active prosody13; then
    if ! wait_listening "$(cat "$TH_TMP/prosody13.pid")" "$PROSODY13_ADDRESS:5222" \
        "$PROSODY13_ADDRESS:$DIRECT_TLS_PORT" "$PROSODY13_ADDRESS:$PROSODY13_HTTPS_PORT"; then
      cat "$TH_TMP/prosody13/prosody.out" >&2; tail -n 30 "$TH_TMP/prosody13/prosody.log" >&2 || true
      die "Prosody 13 did not start"
    fi
    say "Prosody 13 pid $(cat "$TH_TMP/prosody13.pid") listening ($(( $(now_ms) - t0 )) ms)"
  fi
  if active prosodystock; then
    if ! wait_listening "$(cat "$TH_TMP/prosodystock.pid")" "$PROSODY_STOCK_ADDRESS:5222"; then
      cat "$TH_TMP/prosodystock/prosody.out" >&2; tail -n 30 "$TH_TMP/prosodystock/prosody.log" >&2 || true
      die "the stock Prosody did not start"
    fi
    say "stock Prosody pid $(cat "$TH_TMP/prosodystock.pid") listening ($(( $(now_ms) - t0 )) ms)"
  fi
  wait_faults || die "the fault servers did not start: $(cat "$TH_TMP/faults.out")"
  say "fault servers pid $(cat "$TH_TMP/faults.pid") ready ($(( $(now_ms) - t0 )) ms)"
  if active prosody13; then
    wait_faults faults13 || die "the fault servers of Prosody 13 did not start: $(cat "$TH_TMP/faults13.out")"
    say "Prosody 13's fault servers pid $(cat "$TH_TMP/faults13.pid") ready ($(( $(now_ms) - t0 )) ms)"
  fi
  if active token; then
    start_component
    wait_ready "$TH_TMP/component.pid" "$TH_TMP/component.ready" ||
      die "the upload component did not connect: $(cat "$TH_TMP/component.out")"
    say "upload component pid $(cat "$TH_TMP/component.pid") connected ($(( $(now_ms) - t0 )) ms)"
  fi
  wait_faults dnsscript || die "the scripted resolver did not start: $(cat "$TH_TMP/dnsscript.out")"
  say "scripted resolver pid $(cat "$TH_TMP/dnsscript.pid") ready ($(( $(now_ms) - t0 )) ms)"
  if active ejabberd; then
    if ! wait "$(cat "$TH_TMP/ejabberd-up.pid")"; then
      cat "$TH_TMP/ejabberd-up.log" >&2
      tail -n 20 "$EJABBERD_HOME/logs/ejabberd.log" >&2 || true
      die "ejabberd did not start"
    fi
    rm -f "$TH_TMP/ejabberd-up.pid"
    say "ejabberd pid $(cat "$EJABBERD_HOME/ejabberd.pid") ready, accounts and rooms made ($(( $(now_ms) - t0 )) ms)"
  fi

  export PARLEY_TEST_HOST=1
  for v in "${ACTIVE[@]}"; do export "${V_ENV[$v]}=${V_DOMAIN[$v]}"; done
  export PARLEY_TEST_MUC_DOMAIN=$MUC_DOMAIN
  ! active normal || export PARLEY_TEST_UPLOAD_SERVICE=$UPLOAD_SERVICE
  ! active refuse || export PARLEY_TEST_REFUSE_SERVICE=$REFUSE_SERVICE
  ! active stall || export PARLEY_TEST_STALL_SERVICE=$STALL_SERVICE
  if active token; then
    export PARLEY_TEST_TOKEN_SERVICE=$TOKEN_SERVICE PARLEY_TEST_TOKEN_SECRET=$TOKEN_SECRET
    export PARLEY_TEST_TOKEN_ANNOUNCE_FILE=$TOKEN_ANNOUNCE_FILE
  fi
  export PARLEY_TEST_UPLOAD_LIMIT=$UPLOAD_LIMIT PARLEY_TEST_REFUSE_STATUS=$REFUSE_STATUS
  if active hostilemuc; then
    export PARLEY_TEST_COMPONENT_PORT=$COMPONENT_PORT PARLEY_TEST_HOSTILE_SECRET=$HOSTILE_SECRET
  fi
  export PARLEY_TEST_DIRECT_TLS_PORT=$DIRECT_TLS_PORT
  export PARLEY_TEST_CA_FILE=$TH_TMP/certs/ca.pem
  export SSL_CERT_FILE=$PARLEY_TEST_CA_FILE
  # An empty directory, so that the test CA is the only one trusted.
  mkdir -p "$TH_TMP/certs/no-other-ca"
  export SSL_CERT_DIR=$TH_TMP/certs/no-other-ca
  export PARLEY_TEST_SERVER_LOG=$TH_TMP/prosody.log
  # Prosody's internal storage (rosters, offline messages), one directory per host.
  export PARLEY_TEST_DATA_DIR=$TH_TMP/data
  export PARLEY_TEST_PYTHON=/usr/bin/python3
  export PARLEY_TEST_FAULT_LOG=$TH_TMP/faults.log
  export PARLEY_TEST_SILENT_RESOLVER=$SILENT_RESOLVER
  export PARLEY_TEST_DNS_RESOLVER=$DNS_RESOLVER PARLEY_TEST_DNS_SECOND_RESOLVER=$DNS_SECOND
  export PARLEY_TEST_DNS_SPOOF=$DNS_SPOOF PARLEY_TEST_DNS_ZONE=$DNS_ZONE
  export PARLEY_TEST_DNS_LOG=$TH_TMP/dns.log
  export PARLEY_TEST_TLSHOLD_SECS=$TLSHOLD_SECS PARLEY_TEST_TLSSLOW_SECS=$TLSSLOW_SECS
  export PARLEY_TEST_RESET_AFTER=$RESET_AFTER PARLEY_TEST_SLOW_SECS=$SLOW_SECS
  if active ejabberd; then
    export PARLEY_TEST_EJABBERD_ADDRESS=$EJABBERD_ADDRESS
    export PARLEY_TEST_EJABBERD_DIRECT_TLS_PORT=$DIRECT_TLS_PORT
    export PARLEY_TEST_EJABBERD_MUC_DOMAIN=$EJABBERD_MUC_DOMAIN
    export PARLEY_TEST_EJABBERD_RESTRICTED_MUC_DOMAIN=$EJABBERD_RESTRICTED_MUC_DOMAIN
    export PARLEY_TEST_EJABBERD_UPLOAD_SERVICE=$EJABBERD_UPLOAD_SERVICE
    export PARLEY_TEST_EJABBERD_UPLOAD_LIMIT=$UPLOAD_LIMIT
    export PARLEY_TEST_EJABBERD_OPEN_ROOM=open@$EJABBERD_MUC_DOMAIN
    export PARLEY_TEST_EJABBERD_MEMBERS_ROOM=members@$EJABBERD_MUC_DOMAIN
    export PARLEY_TEST_EJABBERD_SECRET_ROOM=secret@$EJABBERD_MUC_DOMAIN
    export PARLEY_TEST_EJABBERD_API=https://$EJABBERD_ADDRESS:$EJABBERD_HTTPS_PORT/api
    export PARLEY_TEST_EJABBERD_LOG=$TH_TMP/ejabberd/logs/ejabberd.log
    export PARLEY_TEST_EJABBERD_CTL=$TH_TMP/ejabberd-ctl
  fi
  if active prosody13; then
    export PARLEY_TEST_PROSODY13_ADDRESS=$PROSODY13_ADDRESS
    export PARLEY_TEST_PROSODY13_DIRECT_TLS_PORT=$DIRECT_TLS_PORT
    export PARLEY_TEST_PROSODY13_MUC_DOMAIN=$PROSODY13_MUC_DOMAIN
    export PARLEY_TEST_PROSODY13_RESTRICTED_MUC_DOMAIN=$PROSODY13_RESTRICTED_MUC_DOMAIN
    export PARLEY_TEST_PROSODY13_UPLOAD_SERVICE=$PROSODY13_UPLOAD_SERVICE
    export PARLEY_TEST_PROSODY13_UPLOAD_LIMIT=$UPLOAD_LIMIT
    export PARLEY_TEST_PROSODY13_LOG=$TH_TMP/prosody13/prosody.log
    export PARLEY_TEST_PROSODY13_DATA_DIR=$TH_TMP/prosody13/data
    export PARLEY_TEST_PROSODY13_FAULT_LOG=$TH_TMP/faults13.log
    for v in "${P13_FAULTS[@]}"; do export "PARLEY_TEST_PROSODY13_${v^^}_DOMAIN=$v.$P13_FAULT_ZONE"; done
  fi
  if active prosodystock; then
    export PARLEY_TEST_PROSODY_STOCK_ADDRESS=$PROSODY_STOCK_ADDRESS
    export PARLEY_TEST_PROSODY_STOCK_LOG=$TH_TMP/prosodystock/prosody.log
  fi
  unset PARLEY_JID PARLEY_PASSWORD
  export -n TH_TMP TH_VERBOSE TH_CHECK TH_ACTIVE

  if [ "$TH_CHECK" = 1 ]; then
    local failed=0
    self_check || failed=1
    # They look at every set-up, so they need them all.
    if all_active; then
      echo "test-host: checks with independent clients (tools/test-host-check)"
      Rscript "$(dirname "$self")/test-host-check/run.R" || failed=1
    fi
    [ "$failed" = 0 ] || die "test host checks failed"
    if all_active; then
      echo "test-host: all checks passed"
    else
      echo "test-host: the host checks passed; the checks with independent clients need every set-up (no --only) and were not run"
    fi
    [ $# -gt 0 ] || exit 0
  fi
  local rc=0
  "$@" || rc=$?
  say "command exited with $rc"
  exit "$rc"
}

# ---------------------------------------------------------------------------
# Outer part: options, temp dir, namespaces.
# ---------------------------------------------------------------------------
if [ "${1:-}" = --inner ]; then
  shift; [ "${1:-}" = -- ] && shift
  inner "$@"
fi
# PARLEY_TEST_EJABBERD_CTL, inside the host.
if [ "${1:-}" = --ejabberd-ctl ]; then
  [ -n "${TH_TMP:-}" ] || die "--ejabberd-ctl runs inside the test host only"
  case ${2:-} in
    stop) ejabberd_stop ;;
    start) ejabberd_start ;;
    *) die "usage: \$PARLEY_TEST_EJABBERD_CTL stop|start" ;;
  esac
  exit
fi

TH_VERBOSE=0 TH_CHECK=0 keep=0 only=""
while [ $# -gt 0 ]; do
  case $1 in
    --only) [ $# -ge 2 ] || die "--only needs a list"; only=$2; shift 2 ;;
    --only=*) only=${1#*=}; shift ;;
    --list)
      for v in "${VARIANTS[@]}"; do
        note=""
        [ "$v" != prosody13 ] || prosody13_built || note=" (not built: run tools/debian13.sh)"
        printf '%-12s %-32s %s%s\n' "$v" "${V_ENV[$v]}" "${V_DOMAIN[$v]}" "$note"
      done
      exit 0 ;;
    --keep) keep=1; shift ;;
    --check) TH_CHECK=1; shift ;;
    -v|--verbose) TH_VERBOSE=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage >&2; die "unknown option: $1" ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || [ "$TH_CHECK" = 1 ] || { usage >&2; die "no command given"; }
[ "$(id -u)" = 0 ] || die "must run as root (network namespaces, port 53)"
for tool in unshare ip mount dnsmasq prosody prosodyctl openssl getent; do
  command -v "$tool" >/dev/null || die "$tool not found: run tools/install-deps.sh"
done

ACTIVE=()
if [ -n "$only" ]; then
  IFS=, read -r -a want <<<"$only"
  for v in "${want[@]}"; do
    [ -n "${V_DOMAIN[$v]+x}" ] || die "unknown set-up '$v' (see --list)"
    ACTIVE+=("$v")
  done
else
  ACTIVE=("${DEFAULT_SETUPS[@]}")
  if ! prosody13_built; then
    # CI must not lose the set-up without a word.
    [ "${PARLEY_REQUIRE_TEST_HOST:-}" != true ] ||
      die "no Prosody 13 build for set-up prosody13: run tools/debian13.sh"
    echo "test-host: set-up prosody13 left out: no Prosody 13 build (run tools/debian13.sh)" >&2
  fi
fi
! active prosody13 || prosody13_built ||
  die "set-up prosody13 needs Prosody 13's build: run tools/debian13.sh"

! active ejstock || active ejabberd || die "set-up ejstock needs set-up ejabberd"
if active ejabberd; then
  for tool in ejabberdctl epmd; do
    command -v "$tool" >/dev/null || die "$tool not found: run tools/install-deps.sh"
  done
  [ -d "$EJABBERD_HOME" ] && getent passwd ejabberd >/dev/null ||
    die "no ejabberd user or $EJABBERD_HOME: run tools/install-deps.sh"
fi

TH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/parley-testhost.XXXXXX")
outer_cleanup() {
  if [ $keep = 1 ]; then
    printf 'test-host: kept %s\n' "$TH_TMP" >&2
  else
    rm -rf "$TH_TMP"
  fi
}
trap outer_cleanup EXIT
# The namespace's PID 1 handles Ctrl-C; this shell only has to outlive it.
trap ':' INT

export TH_TMP TH_VERBOSE TH_CHECK TH_ACTIVE="${ACTIVE[*]}"
rc=0
unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc \
  bash "$self" --inner -- "$@" || rc=$?
exit "$rc"
