#!/usr/bin/env bash
# Installs what building and testing Parley needs on Debian 12 (run as root).
# Extra Debian package names may be given as arguments. libc-ares-dev looks the
# server up (SRV records and addresses) within a call's budget. pandoc and tidy let
# R CMD check --as-cran check NEWS.md and the HTML help instead of noting it can't;
# knitr, rmarkdown (with pandoc) build the vignette, and qpdf spares the warning
# that --as-cran gives a package with vignettes when it is missing. valgrind and
# gcc's sanitizer runtimes serve tools/valgrind.sh and tools/sanitize.sh; progressr,
# logger and later the tests and examples of handler_parley() and appender_parley();
# libsignal-protocol-c end-to-end encryption (optional at build time), python3-omemo,
# python3-oldmemo (whose XML helpers need python3-xmlschema) and profanity the
# encrypted messages' receiving clients; ejabberd the test host's second server.
# autoconf to lua-socket build Debian 13's libstrophe and Prosody from source
# (tools/debian13.sh), for the checks against the newer versions.
# Does nothing at all when everything is already installed.
set -euo pipefail

packages=(
  r-base-dev r-cran-rcpp r-cran-cli r-cran-testthat r-cran-callr r-cran-processx
  r-cran-jsonlite r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown r-cran-curl r-cran-ggplot2
  r-cran-rlang r-cran-cli r-cran-keyring r-cran-progressr r-cran-logger r-cran-later r-cran-png
  libstrophe-dev libc-ares-dev pkg-config libsignal-protocol-c-dev libssl-dev
  prosody ejabberd python3-slixmpp python3-omemo python3-oldmemo python3-xmlschema profanity tmux dnsmasq-base iproute2 openssl util-linux
  devscripts rsync
  dpkg-dev autoconf automake libtool make gcc libexpat1-dev liblua5.4-dev lua5.4 libicu-dev
  lua-expat lua-filesystem lua-sec lua-socket lua-unbound
  pandoc tidy qpdf
  valgrind libasan8 libubsan1
  "$@"
)

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages already installed"
  exit 0
fi
[ "$(id -u)" = 0 ] || { echo "install-deps: run as root to install: ${missing[*]}" >&2; exit 1; }

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The tests run their own servers: keep the packages' system services from
# starting (ejabberd's would hold the XMPP ports), unless a policy is already set.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=true
fi
trap '$own_policy && rm -f "$policy"' EXIT
apt-get update -q
apt-get install -y -q --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"

# Debian's prosody postinst starts the system service where it can. The tests run
# their own Prosody; stop the one the install started, if any, by its pidfile.
for p in "${missing[@]}"; do
  [ "$p" = prosody ] || continue
  pidfile=$(sed -n 's/^[[:space:]]*pidfile[[:space:]]*=[[:space:]]*"\([^"]*\)".*/\1/p' \
    /etc/prosody/prosody.cfg.lua 2>/dev/null | head -n 1)
  pidfile=${pidfile:-/run/prosody/prosody.pid}
  pid=$(cat "$pidfile" 2>/dev/null || true)
  if [ -n "$pid" ] && grep -q prosody "/proc/$pid/cmdline" 2>/dev/null; then
    echo "install-deps: stopping the system Prosody the install started (pid $pid)"
    kill -TERM "$pid" || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" || true; fi
  fi
done

still=()
for p in "${packages[@]}"; do
  installed "$p" || still+=("$p")
done
if [ ${#still[@]} -gt 0 ]; then
  echo "install-deps: still missing: ${still[*]}" >&2
  exit 1
fi
echo "install-deps: done"
