#!/usr/bin/env bash
# Checks Parley against Debian 13's libstrophe 0.14 and Prosody 13 (built by
# tools/debian13.sh): installs a copy of the tree against 0.14 into a
# temporary library, starts Prosody 13 in a network namespace of its own
# (loopback only, a throwaway CA), and sends texts from R to
# tools/strophe-receiver.c, waiting for their receipts. Fails unless R loaded
# 0.14, the login used SCRAM-SHA-1-PLUS (channel binding tls-exporter, TLS 1.3)
# on both ends, and the receiver got every text as sent.
#
# Usage: tools/debian13-check.sh [--source DIR] [--keep]   (as root, for unshare)
set -euo pipefail

prog=debian13-check
takes_source=1
# shellcheck source=tools/lib/prologue.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/prologue.sh"

if [ "${1:-}" = --inside ]; then
  shift
  work=$1
  ip link set lo up
  d=$work/prosody
  # Prosody's own configuration and accounts, in the namespace's own files.
  "$PARLEY_D13_PROSODYCTL" --config "$d/prosody.cfg.lua" register sender localhost senderpw >/dev/null 2>&1
  "$PARLEY_D13_PROSODYCTL" --config "$d/prosody.cfg.lua" register receiver localhost receiverpw >/dev/null 2>&1
  "$PARLEY_D13_PROSODY" --config "$d/prosody.cfg.lua" >"$d/stdout" 2>&1 &
  prosody_pid=$!
  trap 'kill "$prosody_pid" 2>/dev/null; wait "$prosody_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/5222) 2>/dev/null && break; sleep 0.05; done
  export SSL_CERT_FILE=$d/ca.pem SSL_CERT_DIR=$d/no-certs
  STROPHE_RECEIVER_PASSWORD=receiverpw "$PARLEY_D13_RECEIVER" --jid receiver@localhost \
    --server 127.0.0.1 --count 3 --timeout 10 --receipts --out "$work/received.jsonl" \
    2>"$work/receiver.err" &
  receiver_pid=$!
  for _ in $(seq 100); do grep -q '^READY' "$work/receiver.err" 2>/dev/null && break; sleep 0.05; done
  # R's etc/ldpaths puts the system's library directory (and its libstrophe
  # 0.12) ahead of LD_LIBRARY_PATH; R_LD_LIBRARY_PATH replaces that part.
  R_LIBS=$work/lib R_LD_LIBRARY_PATH="$PARLEY_D13_LD_LIBRARY_PATH:$(R RHOME)/lib" \
    Rscript "$work/send.R" "$work" >"$work/send.out" 2>&1 || { cat "$work/send.out" >&2; exit 1; }
  wait "$receiver_pid" || { cat "$work/receiver.err" >&2; exit 1; }
  exit 0
fi

parse_options "$@"
[ "$(id -u)" = 0 ] || { echo "$prog: run as root (unshare -n)" >&2; exit 1; }
started=$(date +%s.%N)
eval "$("$root/tools/debian13.sh" --quiet)"
make_work_dir

echo "$prog: installing Parley against libstrophe 0.14" >&2
mkdir -p "$work/lib"
if ! PKG_CONFIG_PATH=$PARLEY_D13_PKG_CONFIG_PATH MAKEFLAGS=-j"$(nproc)" \
    R CMD INSTALL --no-test-load -l "$work/lib" "$work/Parley" >"$work/install.log" 2>&1 ||
    [ ! -d "$work/lib/Parley" ]; then
  tail -n 30 "$work/install.log" >&2; echo "$prog: install failed" >&2; exit 1
fi
if grep -q 'warning:' "$work/install.log"; then
  grep 'warning:' "$work/install.log" >&2; echo "$prog: compiler warnings against 0.14" >&2; exit 1
fi

# A throwaway CA and Prosody 13's configuration.
d=$work/prosody
mkdir -p "$d/data" "$d/no-certs"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -days 1 -subj "/CN=Parley debian13 check $$" -keyout "$d/ca.key" \
  -out "$d/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$d/server.ext"
openssl req -new "${ec[@]}" -subj /CN=localhost -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -days 1 \
  -set_serial "0x$(openssl rand -hex 8)" -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
cat >"$d/prosody.cfg.lua" <<EOF
run_as_root = true
daemonize = false
pidfile = "$d/prosody.pid"
data_path = "$d/data"
log = { debug = "$d/prosody.log" }
interfaces = { "127.0.0.1" }
c2s_ports = { 5222 }
s2s_ports = { }
http_ports = { }
https_ports = { }
modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "posix" }
modules_disabled = { "offline", "s2s", "s2s_auth_certs", "s2s_bidi", "dialback" }
c2s_require_encryption = true
authentication = "internal_hashed"
storage = "internal"
ssl = { certificate = "$d/server.pem", key = "$d/server.key" }
VirtualHost "localhost"
EOF

# Texts a JSON or XML writer can get wrong, and R's view of the library it loaded.
cat >"$work/send.R" <<'EOF'
work <- commandArgs(TRUE)[1]
texts <- c("plain", "quote \" back\\slash\nline\ttab <b>&amp;</b>", "\u00e9\u2603 \U0001F600")
# The debug log goes to the console, which the caller keeps in send.out.
r <- Parley::send_message(texts, jid = "sender@localhost", password = "senderpw",
  to = "receiver@localhost", server = "127.0.0.1", timeout = 3, wait = "delivered",
  log_level = "debug")
maps <- grep("libstrophe", readLines("/proc/self/maps"), value = TRUE)
jsonlite::write_json(list(texts = texts, loaded = unique(sub(".* ", "", maps)),
  status = r$status), file.path(work, "sent.json"))
EOF

# The namespace sees this machine's files; only its network is its own.
unshare --net "$0" --inside "$work"

Rscript - "$work" <<'EOF'
work <- commandArgs(TRUE)[1]
sent <- jsonlite::read_json(file.path(work, "sent.json"), simplifyVector = TRUE)
got <- lapply(readLines(file.path(work, "received.jsonl")), jsonlite::fromJSON)
ready <- grep("^READY", readLines(file.path(work, "receiver.err")), value = TRUE)
fail <- character()
check <- function(ok, what) if (!isTRUE(ok)) fail <<- c(fail, what)
check(length(sent$loaded) == 1 && grepl("libstrophe\\.so\\.0\\.14\\.", sent$loaded),
      paste("R loaded", paste(sent$loaded, collapse = ", ")))
log <- readLines(file.path(work, "send.out"))
check(any(grepl('SENT: <auth mechanism="SCRAM-SHA-1-PLUS"', log, fixed = TRUE)),
      "Parley did not log in with SCRAM-SHA-1-PLUS")
check(grepl("mechanism=SCRAM-SHA-1-PLUS", ready, fixed = TRUE), paste("receiver:", ready))
check(identical(vapply(got, `[[`, "", "body"), sent$texts), "the receiver got other texts")
check(identical(sent$status, rep("delivered", length(sent$texts))),
      paste("statuses:", paste(sent$status, collapse = ", ")))
if (length(fail)) {
  writeLines(paste("debian13-check: FAIL:", fail), stderr())
  quit(status = 1)
}
cat("debian13-check: ok: libstrophe 0.14 loaded, SCRAM-SHA-1-PLUS both ends,",
    length(got), "texts received and delivered\n")
EOF
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "debian13-check: %.1f s\n", b - a }' >&2
