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
  --check       check the host (resolver, listeners, logins) before running command;
                with no command, only check.
  -v, --verbose say what is being set up, with timings.
  -h, --help    this help.

Environment given to command:
  PARLEY_TEST_HOST=1, one PARLEY_TEST_*_DOMAIN per set-up, PARLEY_TEST_SENDER_PASSWORD,
  PARLEY_TEST_RECEIVER_PASSWORD, PARLEY_TEST_OTHER_PASSWORD, PARLEY_TEST_CA_FILE,
  SSL_CERT_FILE (SSL_CERT_DIR is an empty directory: only the test CA is trusted),
  PARLEY_TEST_SERVER_LOG, PARLEY_TEST_PYTHON.
  PARLEY_JID and PARLEY_PASSWORD are removed, so tests never log in with real accounts.
EOF
}

# ---------------------------------------------------------------------------
# Server set-ups. To add one: a row in add_variant (name, env var, domain, which
# certificate, dnsmasq lines, extra Prosody VirtualHost lines). Certificate "main"
# is signed by the trusted CA, "rogue" by a CA nobody trusts, "-" means none and
# no VirtualHost (nothing is served for that domain).
# ---------------------------------------------------------------------------
VARIANTS=()
declare -A V_ENV V_DOMAIN V_CERT V_DNS V_HOST
add_variant() {
  VARIANTS+=("$1"); V_ENV[$1]=$2; V_DOMAIN[$1]=$3; V_CERT[$1]=$4; V_DNS[$1]=$5; V_HOST[$1]=$6
}

# localhost comes from the namespace's /etc/hosts (127.0.0.1 and ::1); no SRV record.
add_variant normal PARLEY_TEST_DOMAIN localhost main '' ''

# Only the SRV record leads to the server: example.test has no address of its own.
add_variant srv PARLEY_TEST_SRV_DOMAIN example.test main '
srv-host=_xmpp-client._tcp.example.test,xmpp.example.test,5232,0,0
host-record=xmpp.example.test,127.0.0.1' ''

# No STARTTLS offered, and a plaintext login would be accepted.
add_variant notls PARLEY_TEST_NOTLS_DOMAIN notls.test - '
host-record=notls.test,127.0.0.1' '
modules_disabled = { "tls" }
c2s_require_encryption = false
allow_unencrypted_plain_auth = true'

# TLS required, but SASL PLAIN is the only mechanism.
add_variant plain PARLEY_TEST_PLAIN_DOMAIN plain.test main '
host-record=plain.test,127.0.0.1' '
disable_sasl_mechanisms = { "DIGEST-MD5", "SCRAM-SHA-1", "SCRAM-SHA-1-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-256-PLUS" }'

# STARTTLS with a certificate from a CA that is not in SSL_CERT_FILE.
add_variant untrusted PARLEY_TEST_UNTRUSTED_DOMAIN untrusted.test rogue '
host-record=untrusted.test,127.0.0.1' ''

# Resolves to a loopback address where nothing listens: connection refused.
add_variant closed PARLEY_TEST_CLOSED_DOMAIN closed.test - '
host-record=closed.test,127.0.0.2' 'NOHOST'

ACCOUNTS=(sender receiver other)
PORTS=(5222 5232)

# ---------------------------------------------------------------------------
say() { [ "${TH_VERBOSE:-0}" = 1 ] && printf 'test-host: %s\n' "$*" >&2 || true; }
die() { printf 'test-host: %s\n' "$*" >&2; exit 2; }
now_ms() { date +%s%3N; }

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
  for name in prosody dnsmasq; do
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
  for v in "${ACTIVE[@]}"; do
    case ${V_CERT[$v]} in
      main) [ "${V_DOMAIN[$v]}" = localhost ] || sans+=",DNS:${V_DOMAIN[$v]}" ;;
      rogue) rogue_sans+="${rogue_sans:+,}DNS:${V_DOMAIN[$v]}" ;;
    esac
  done
  # The SRV target name too, for clients that check it instead of the JID domain.
  sans+=",DNS:xmpp.example.test"
  sign() { # name ca sans
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' "$3" >"$d/$1.ext"
    openssl req -new "${ec[@]}" -subj "/CN=${1}" -keyout "$d/$1.key" -out "$d/$1.csr" 2>/dev/null
    openssl x509 -req -in "$d/$1.csr" -CA "$d/$2.pem" -CAkey "$d/$2.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$d/$1.ext" -out "$d/$1.pem" 2>/dev/null
  }
  sign server ca "$sans"
  [ -z "$rogue_sans" ] || sign rogue rogue-ca "$rogue_sans"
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
c2s_direct_tls_ports = { }
s2s_ports = { }
http_ports = { }
https_ports = { }
certificates = "$TH_TMP/certs"
-- c2s only: nothing is stored for offline users, no federation.
modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "posix" }
modules_disabled = { "offline", "s2s", "s2s_auth_certs", "s2s_bidi", "dialback" }
c2s_require_encryption = true
authentication = "internal_hashed"
storage = "internal"
ssl = { certificate = "$TH_TMP/certs/server.pem", key = "$TH_TMP/certs/server.key" }
EOF
  for v in "${ACTIVE[@]}"; do
    [ "${V_HOST[$v]}" = NOHOST ] && continue
    printf '\nVirtualHost "%s"\n' "${V_DOMAIN[$v]}" >>"$cfg"
    if [ "${V_CERT[$v]}" = rogue ]; then
      printf 'ssl = { certificate = "%s", key = "%s" }\n' \
        "$TH_TMP/certs/rogue.pem" "$TH_TMP/certs/rogue.key" >>"$cfg"
    fi
    [ -z "${V_HOST[$v]}" ] || printf '%s\n' "${V_HOST[$v]}" >>"$cfg"
  done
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

self_check() {
  local ok=1 v d t0 t1
  check() { if "$@" >/dev/null 2>&1; then echo "  ok:   $CHECK_NAME"; else echo "  FAIL: $CHECK_NAME"; ok=0; fi; }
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
  for v in "${ACTIVE[@]}"; do
    d=${V_DOMAIN[$v]}
    case $v in
      srv)
        CHECK_NAME="$d has no address"; check bash -c "! getent hosts $d"
        CHECK_NAME="SRV _xmpp-client._tcp.$d -> xmpp.$d:5232"
        check "$PARLEY_TEST_PYTHON" - "_xmpp-client._tcp.$d" "xmpp.$d" 5232 <<'PY'
import asyncio, sys, aiodns
async def main():
    r = await aiodns.DNSResolver(nameservers=["127.0.0.1"]).query(sys.argv[1], "SRV")
    sys.exit(0 if [(x.host, x.port) for x in r] == [(sys.argv[2], int(sys.argv[3]))] else 1)
asyncio.run(main())
PY
        ;;
      normal) ;;
      *) CHECK_NAME="$d resolves"; check getent hosts "$d" ;;
    esac
  done
  local p
  for p in "${PORTS[@]}"; do
    CHECK_NAME="Prosody listens on 127.0.0.1:$p and [::1]:$p"
    check bash -c "exec 3<>/dev/tcp/127.0.0.1/$p && exec 4<>/dev/tcp/::1/$p"
  done
  [ $ok = 1 ]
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

  make_certs
  say "certificates made ($(( $(now_ms) - t0 )) ms)"
  write_prosody_config
  mkdir -p "$TH_TMP/data"

  export PARLEY_TEST_SENDER_PASSWORD PARLEY_TEST_RECEIVER_PASSWORD PARLEY_TEST_OTHER_PASSWORD
  PARLEY_TEST_SENDER_PASSWORD=$(random_password)
  PARLEY_TEST_RECEIVER_PASSWORD=$(random_password)
  PARLEY_TEST_OTHER_PASSWORD=$(random_password)
  local pids=() pw var
  for v in "${ACTIVE[@]}"; do
    [ "${V_HOST[$v]}" = NOHOST ] && continue
    for u in "${ACCOUNTS[@]}"; do
      var="PARLEY_TEST_${u^^}_PASSWORD"; pw=${!var}
      prosodyctl --config "$TH_TMP/prosody.cfg.lua" register "$u" "${V_DOMAIN[$v]}" "$pw" \
        </dev/null >>"$TH_TMP/register.log" 2>&1 &
      pids+=($!)
    done
  done
  for u in "${pids[@]}"; do
    wait "$u" || { cat "$TH_TMP/register.log" >&2; die "account registration failed"; }
  done
  say "accounts registered ($(( $(now_ms) - t0 )) ms)"

  prosody --config "$TH_TMP/prosody.cfg.lua" -F </dev/null >"$TH_TMP/prosody.out" 2>&1 &
  local ppid=$!
  local listen=() p
  for p in "${PORTS[@]}"; do listen+=("127.0.0.1:$p" "::1:$p"); done
  if ! wait_listening "$ppid" "${listen[@]}"; then
    cat "$TH_TMP/prosody.out" >&2; tail -n 30 "$TH_TMP/prosody.log" >&2 || true
    die "Prosody did not start"
  fi
  # mod_posix writes the pidfile; fall back to our own record of the PID.
  [ -s "$TH_TMP/prosody.pid" ] || echo "$ppid" >"$TH_TMP/prosody.pid"
  [ -s "$TH_TMP/dnsmasq.pid" ] || die "dnsmasq did not start: $(cat "$TH_TMP/dnsmasq.out")"
  say "Prosody pid $ppid listening ($(( $(now_ms) - t0 )) ms)"

  export PARLEY_TEST_HOST=1
  for v in "${ACTIVE[@]}"; do export "${V_ENV[$v]}=${V_DOMAIN[$v]}"; done
  export PARLEY_TEST_CA_FILE=$TH_TMP/certs/ca.pem
  export SSL_CERT_FILE=$PARLEY_TEST_CA_FILE
  # An empty directory, so that the test CA is the only one trusted.
  mkdir -p "$TH_TMP/certs/no-other-ca"
  export SSL_CERT_DIR=$TH_TMP/certs/no-other-ca
  export PARLEY_TEST_SERVER_LOG=$TH_TMP/prosody.log
  export PARLEY_TEST_PYTHON=/usr/bin/python3
  unset PARLEY_JID PARLEY_PASSWORD
  export -n TH_TMP TH_VERBOSE TH_CHECK TH_ACTIVE

  if [ "$TH_CHECK" = 1 ]; then
    self_check || die "test host checks failed"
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

TH_VERBOSE=0 TH_CHECK=0 keep=0 only=""
while [ $# -gt 0 ]; do
  case $1 in
    --only) [ $# -ge 2 ] || die "--only needs a list"; only=$2; shift 2 ;;
    --only=*) only=${1#*=}; shift ;;
    --list)
      for v in "${VARIANTS[@]}"; do printf '%-10s %-30s %s\n' "$v" "${V_ENV[$v]}" "${V_DOMAIN[$v]}"; done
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
  ACTIVE=("${VARIANTS[@]}")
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
