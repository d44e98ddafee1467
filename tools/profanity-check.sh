#!/usr/bin/env bash
# Parley's encrypted messages as a real terminal client shows them: starts
# profanity (with OMEMO) in a detached tmux session, logged in as the test
# host's desk account with its keys generated and published, and the bot
# (sender) as a contact; sends it an encrypted text from R, compares the
# fingerprints each side shows for the other, trusts the bot's, then sends an
# encrypted plot. Reads profanity's window until it shows the decrypted text
# and the plot's aesgcm:// URL, marked as OMEMO (and trusted, for the plot),
# and has profanity download and decrypt the plot. Then the bot asks a question
# with parley_ask(): profanity shows it decrypted and answers "yes" encrypted,
# and the bot takes that answer, read from the encrypted message. Prints
# "profanity-check: ok (N s)" or "profanity-check: FAIL: why" (with the pane).
# Run as root; it brings up the test host itself.
#   --lib DIR  a library with Parley installed (default: build the tree into
#              a temporary one)
#   --keep     keep the work directory (profanity's logs, the panes)
#   -v         print each step and the pane at the end
set -euo pipefail

tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$tools")
lib="" keep=0 verbose=0
while [ $# -gt 0 ]; do
  case $1 in
    --lib) [ $# -ge 2 ] || { echo "profanity-check: --lib needs a directory" >&2; exit 2; }
           lib=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    -v) verbose=1; shift ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "profanity-check: unknown argument $1" >&2; exit 2 ;;
  esac
done

# Outside the test host: build Parley unless given, then run again inside it.
if [ -z "${PARLEY_TEST_HOST:-}" ]; then
  export PARLEY_PROFCHECK_T0=${PARLEY_PROFCHECK_T0:-$(date +%s)}
  [ "$(id -u)" = 0 ] || { echo "profanity-check: must run as root (test host)" >&2; exit 2; }
  bash "$tools/install-deps.sh" >/dev/null
  args=()
  [ "$keep" = 0 ] || args+=(--keep)
  [ "$verbose" = 0 ] || args+=(-v)
  if [ -z "$lib" ]; then
    build=$(mktemp -d "${TMPDIR:-/tmp}/parley-profcheck-build.XXXXXX")
    trap 'rm -rf "$build"' EXIT
    mkdir "$build/lib"
    rsync -a --exclude .git --exclude '*.Rcheck' --exclude 'src/*.o' --exclude 'src/*.so' \
      --exclude src/Makevars "$root/" "$build/Parley/"
    R CMD INSTALL --no-docs --no-test-load -l "$build/lib" "$build/Parley" \
      >"$build/install.log" 2>&1 ||
      { cat "$build/install.log" >&2; echo "profanity-check: FAIL: Parley did not install"; exit 1; }
    lib=$build/lib
  fi
  rc=0
  bash "$tools/test-host.sh" --only normal -- \
    bash "$tools/profanity-check.sh" --lib "$lib" "${args[@]}" || rc=$?
  exit "$rc"
fi

# Counted from the first start, with the build and the test host.
t0=${PARLEY_PROFCHECK_T0:-$(date +%s)}
domain=$PARLEY_TEST_DOMAIN
desk=desk@$domain sender=sender@$domain
work=$(mktemp -d "${TMPDIR:-/tmp}/parley-profcheck.XXXXXX")
# A tmux server of our own (its socket in the work directory): its session and
# processes are ours alone.
session=profcheck
tm() { tmux -S "$work/tmux.sock" "$@"; }
say() { [ "$verbose" = 0 ] || printf 'profanity-check: %s (%d s)\n' "$*" $(( $(date +%s) - t0 )) >&2; }
# The window's text, wrapped lines joined; with -e, its colours too.
pane() { tm capture-pane -p -J "$@" -t "$session" -S -200 2>/dev/null || true; }
fail() {
  pane -e >"$work/pane.txt"
  echo "--- profanity's window:"; pane | grep -v '^ *$' || true; echo "---"
  echo "profanity-check: FAIL: $*"
  exit 1
}
# What Parley's messages say to a client that cannot decrypt them.
fallback="This message is encrypted end to end (OMEMO), and this client cannot read it."
fail_shown() {
  ! pane | grep -qF -- "$fallback" || fail "profanity showed the fallback text, not the decrypted one"
  fail "$@"
}
cleanup() {
  local pid
  pid=$(tm display-message -p -t "$session" '#{pane_pid}' 2>/dev/null || true)
  tm kill-session -t "$session" 2>/dev/null || true
  tm kill-server 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  if [ -n "${ask_pid:-}" ] && kill -0 "$ask_pid" 2>/dev/null; then kill "$ask_pid" 2>/dev/null || true; fi
  if [ "$keep" = 1 ]; then echo "profanity-check: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Types a command into profanity.
type_line() { tm send-keys -t "$session" -l -- "$1"; tm send-keys -t "$session" Enter; }
# Waits up to $1 s for the window to have a line matching the extended regex $2.
wait_pane() {
  local until=$(( $(date +%s) + $1 ))
  while [ "$(date +%s)" -lt "$until" ]; do
    pane | grep -Eq -- "$2" && return 0
    sleep 0.2
  done
  return 1
}
# The last line of the window that matches $2 (grep -F), with its colours
# when $1 is -e.
pane_line() { pane ${1:+"$1"} | grep -F -- "$2" | tail -n 1; }
pep() { "$PARLEY_TEST_PYTHON" "$root/tests/testthat/fixtures/pep_publish.py" "$@"; }
rscript() { Rscript "$work/parley.R" "$lib" "$sender" "$desk" "$@"; }

# Profanity's private home: the account (with its throwaway password), the test
# CA as the only trusted one, for the XMPP stream and for downloads (a hashed
# directory: profanity hands it to libstrophe and to curl), no notifications.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export LANG=C.UTF-8 TERM=screen-256color
mkdir -p "$XDG_CONFIG_HOME/profanity" "$XDG_DATA_HOME/profanity" "$work/ca"
cp "$PARLEY_TEST_CA_FILE" "$work/ca/test-ca.pem"
openssl rehash "$work/ca"
cat >"$XDG_DATA_HOME/profanity/accounts" <<EOF
[desk]
enabled=true
jid=$desk
password=$PARLEY_TEST_DESK_PASSWORD
resource=terminal
tls.policy=force
EOF
chmod 600 "$XDG_DATA_HOME/profanity/accounts"
cat >"$XDG_CONFIG_HOME/profanity/profrc" <<EOF
[connection]
tls.certpath=$work/ca
[notifications]
message=false
room=false
[ui]
splash=false
EOF

devicelist=eu.siacs.conversations.axolotl.devicelist
# Profanity 0.13.1 looks for PEP's publish-options on the server's address, where
# Prosody does not list them (it does on the account's), so it publishes without
# an access model; and it takes Prosody's item-not-found for a missing device list
# as a failure and never publishes its own. An open, empty list, as another client
# of the account leaves it, lets it add its device there.
pep --jid "$desk" --password "$PARLEY_TEST_DESK_PASSWORD" --node "$devicelist" \
  --item-id current --xml '<list xmlns="eu.siacs.conversations.axolotl"/>' \
  --access-model open >"$work/seed.out" 2>&1 ||
  fail "could not seed the device list: $(cat "$work/seed.out")"

unset TMUX
tm new-session -d -s "$session" -x 250 -y 50 "exec profanity -a desk -l DEBUG"
say "profanity started"
wait_pane 20 "logged in successfully" || fail "profanity did not log in as $desk"
say "logged in"

type_line "/omemo gen"
wait_pane 60 "OMEMO cr[a-z]*ographic materials generated" ||
  fail "profanity did not generate its OMEMO keys"
device=$(pane | sed -nE 's/.*materials generated\. Your Device ID is ([0-9]+).*/\1/p' | tail -n 1)
[ -n "$device" ] || fail "profanity did not say its device id"
say "keys generated, device $device"

# The R side: the bot's invitation, the sends, and what Parley knows of the keys.
cat >"$work/parley.R" <<'EOF'
a <- commandArgs(TRUE)
suppressPackageStartupMessages(library(Parley, lib.loc = a[[1]]))
jid <- a[[2]]; to <- a[[3]]; pw <- Sys.getenv("SENDER_PW")
switch(a[[4]],
  invite = parley_invite(to, jid = jid, password = pw, timeout = 10),
  text = {
    send_message(a[[5]], to = to, jid = jid, password = pw, encryption = "omemo", timeout = 10)
    # The bot's own fingerprint, then each of the recipient's devices.
    d <- parley_devices(to, jid = jid)
    writeLines(c(Parley:::own_fingerprint(jid)$fingerprint,
                 paste(d$device, d$fingerprint, d$trust)), a[[6]])
  },
  plot = send_plot(plot(1:10), to = to, jid = jid, password = pw, width = 300,
                   height = 200, res = 72, encryption = "omemo", timeout = 10),
  # The debug log (with the stanzas) goes to standard error.
  ask = writeLines(parley_ask(a[[5]], c("yes", "no"), to = to, jid = jid, password = pw,
                              encryption = "omemo", timeout = 30, login_timeout = 10,
                              log_level = "debug"), a[[6]]))
EOF
export SENDER_PW=$PARLEY_TEST_SENDER_PASSWORD R_USER_DATA_DIR=$work/rdata

# Published that way, the bundle is for contacts only: the bot becomes one, as
# its documentation says to do once, and the person accepts it.
rscript invite >"$work/invite.out" 2>&1 || fail "parley_invite() failed: $(cat "$work/invite.out")"
wait_pane 10 "authori[sz]ation request from $sender" ||
  fail "profanity did not show the bot's subscription request"
type_line "/sub allow $sender"
say "bot invited and accepted"

# The account's device list and bundle, as the bot reads them from the server.
published() {
  "$PARLEY_TEST_PYTHON" - "$work/pep.json" "$device" <<'EOF'
import json, sys
got = {r["node"]: r for r in map(json.loads, open(sys.argv[1]))}
lists = [i["xml"] for r in got.values() if r["node"].endswith("devicelist") for i in r.get("items", [])]
bundles = [i for r in got.values() if ":" in r["node"] for i in r.get("items", [])]
if not (any('id="%s"' % sys.argv[2] in x for x in lists) and bundles):
    sys.exit("; ".join("%s: %s" % (n, r.get("error") or "%d items" % len(r["items"]))
                       for n, r in got.items()))
EOF
}
for _ in $(seq 1 10); do
  pep --jid "$sender" --password "$PARLEY_TEST_SENDER_PASSWORD" --owner "$desk" \
    --get "$devicelist" --get "eu.siacs.conversations.axolotl.bundles:$device" 2>&1 |
    grep '^{' >"$work/pep.json" || true
  published 2>"$work/pep.err" && break
  sleep 0.5
done
published 2>"$work/pep.err" ||
  fail "device $device and its bundle are not on the server for the bot: $(cat "$work/pep.err")"
say "device list and bundle published"

# Profanity's fingerprint for itself (formatted in dashed groups of 8).
type_line "/omemo fingerprint"
wait_pane 10 "Your OMEMO fingerprint: [0-9a-f-]+" || fail "profanity did not show its fingerprint"
desk_print=$(pane | sed -nE 's/.*Your OMEMO fingerprint: ([0-9a-f-]+).*/\1/p' | tail -n 1 | tr -d -)

type_line "/msg $sender"
text="profanity-check $(od -An -tx1 -N6 /dev/urandom | tr -d ' \n') café ✓"
rscript text "$text" "$work/keys" >"$work/text.out" 2>&1 ||
  fail "sending the text failed: $(cat "$work/text.out")"
say "text sent"
wait_pane 15 "(~|-) $sender/[^ ]*: " || fail "no message from $sender in profanity's window"
wait_pane 5 "~ $sender/[^ ]*: $text *$" ||
  fail_shown "the decrypted text, marked as OMEMO (~), is not in profanity's window"
say "text shown decrypted"

# Each side's view of the other's identity key: Parley's list of the desk's
# devices against profanity's own fingerprint, and the other way round.
bot_print=$(sed -n 1p "$work/keys")
read -r p_device p_print p_trust < <(sed -n 2p "$work/keys") || true
[ "$(sed -n '2,$p' "$work/keys" | wc -l)" = 1 ] && [ "$p_device" = "$device" ] ||
  fail "Parley lists other devices for $desk than profanity's $device: $(sed -n '2,$p' "$work/keys")"
[ "$p_print" = "$desk_print" ] ||
  fail "Parley has fingerprint $p_print for device $device, profanity says $desk_print"
[ "$p_trust" = blind ] || fail "Parley's trust in device $device is $p_trust, not blind"
# Profanity learns it from the bot's bundle, which it fetches after decrypting.
known=0
for _ in $(seq 1 10); do
  type_line "/omemo fingerprint $sender"
  wait_pane 1 "$sender's OMEMO fingerprint: " && { known=1; break; }
done
[ "$known" = 1 ] || fail "profanity knows no fingerprint of $sender"
prof_bot=$(pane | sed -nE "s/.*$sender's OMEMO fingerprint: ([0-9a-f-]+).*/\1/p" | tr -d - | sort -u)
[ "$prof_bot" = "$bot_print" ] ||
  fail "profanity has fingerprints $(echo "$prof_bot" | tr '\n' ' ')for $sender, Parley's own is $bot_print"
# Until trusted, the bot's first message is shown in the untrusted colour (red).
untrusted=$(pane_line -e "$text")
[[ $untrusted == *$'\e[31m'* ]] ||
  fail "the text from the not yet trusted bot was not marked untrusted: $(printf %q "$untrusted")"
type_line "/omemo trust $sender $bot_print"
wait_pane 10 "$sender's OMEMO fingerprint: [0-9a-f-]+ \(trusted\)" ||
  fail "profanity did not trust $sender's fingerprint"
say "fingerprints agree; bot trusted"

rscript plot >"$work/plot.out" 2>&1 || fail "sending the plot failed: $(cat "$work/plot.out")"
say "plot sent"
wait_pane 15 "~ $sender/[^ ]*: aesgcm://[^ ]+#[0-9a-f]{88} *$" ||
  fail_shown "no aesgcm:// URL (with a 12-byte IV and a 32-byte key), marked as OMEMO, in profanity's window"
url=$(pane | grep -oE "aesgcm://[^ ]+#[0-9a-f]{88}" | tail -n 1)
line=$(pane_line -e "$url")
[[ $line != *$'\e[31m'* ]] || fail "the plot's URL from the trusted bot was marked untrusted"
say "plot URL shown"

type_line "/url save $url $work/plot.png"
# Profanity decrypts into the file after the download, so the file is complete
# once it ends with PNG's IEND chunk; a failed tag check is reported in the window.
png_done() {
  [ -s "$work/plot.png" ] &&
    [ "$(head -c 8 "$work/plot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
    [ "$(tail -c 8 "$work/plot.png" | od -An -tx1 | tr -d ' \n')" = 49454e44ae426082 ]
}
for _ in $(seq 1 50); do
  png_done && break
  pane | grep -q "Failed to decrypt file\|failed:" && break
  sleep 0.2
done
png_done || fail "profanity did not download and decrypt the plot into a PNG ($(wc -c <"$work/plot.png" 2>/dev/null || echo no) bytes)"
say "plot downloaded and decrypted ($(wc -c <"$work/plot.png") bytes)"

# A question, and profanity's encrypted answer.
question="Deploy profanity-check $(od -An -tx1 -N3 /dev/urandom | tr -d ' \n')"
rscript ask "$question" "$work/answer" >"$work/ask.out" 2>"$work/ask.log" &
ask_pid=$!
wait_pane 25 "~ $sender/[^ ]*: $question yes / no *$" ||
  fail_shown "the question, decrypted and marked as OMEMO, is not in profanity's window"
say "question shown"
type_line "/omemo start"
# The chat's title bar says how it is encrypted.
wait_pane 10 "^ *$sender .*\[OMEMO\]" ||
  fail "profanity did not start OMEMO in the chat with $sender"
type_line "yes"
ask_rc=0
wait "$ask_pid" || ask_rc=$?
[ "$ask_rc" = 0 ] && [ "$(cat "$work/answer" 2>/dev/null)" = yes ] ||
  fail "parley_ask() did not return profanity's yes (exit $ask_rc): $(cat "$work/ask.out"; grep -v 'SENT\|RECV' "$work/ask.log" | tail -n 5)"
# The answer came encrypted, and not also in the clear.
answers=$(grep -E "RECV: <message[^>]* from=\"$desk/" "$work/ask.log" || true)
grep -q "<encrypted" <<<"$answers" ||
  fail "no encrypted message from $desk in the bot's log: $(head -c 600 <<<"$answers")"
! grep -q "<body>yes</body>" <<<"$answers" || fail "profanity's answer reached the bot in the clear"
say "encrypted answer taken"

pane -e >"$work/pane.txt"
[ "$verbose" = 0 ] || pane | grep -v '^ *$' >&2
echo "profanity-check: ok ($(( $(date +%s) - t0 )) s)"
