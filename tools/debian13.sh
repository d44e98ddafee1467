#!/usr/bin/env bash
# Builds Debian 13 (trixie)'s libstrophe and Prosody from their Debian source
# packages into a cache, once per version, for checking Parley against them.
# Nothing is installed or changed system-wide: apt runs with a private sources
# list, lists and cache inside the cache directory, and only downloads sources.
# Also builds tools/strophe-receiver.c against that libstrophe.
#
# Usage: tools/debian13.sh [--rebuild] [--quiet]
#   eval "$(tools/debian13.sh)"    # sets the PARLEY_D13_* variables below
#
# Prints shell assignments on stdout (and writes them to $cache/env):
#   PARLEY_D13_STROPHE_PREFIX   libstrophe's prefix
#   PARLEY_D13_PKG_CONFIG_PATH  its lib/pkgconfig, for PKG_CONFIG_PATH
#   PARLEY_D13_LD_LIBRARY_PATH  its lib, for LD_LIBRARY_PATH at run time
#   PARLEY_D13_PROSODY, PARLEY_D13_PROSODYCTL  Prosody's programs
#   PARLEY_D13_RECEIVER         the receiving client (tools/strophe-receiver.c)
# Progress and timings go to stderr.
#
# Environment:
#   PARLEY_DEBIAN13_CACHE   the cache (default ${XDG_CACHE_HOME:-$HOME/.cache}/parley/debian13)
#   PARLEY_D13_LIBSTROPHE_VERSION, PARLEY_D13_PROSODY_VERSION  Debian versions
#                           (default 0.14.0-4 and 13.0.1-1+deb131u, as trixie spells it)
#   PARLEY_DEBIAN_MIRROR    the Debian repository; by default the one this machine's
#                           apt sources use for bookworm main
# Build dependencies: tools/install-deps.sh.
set -euo pipefail

prog=debian13
self_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
strophe_version=${PARLEY_D13_LIBSTROPHE_VERSION:-0.14.0-4}
prosody_version=${PARLEY_D13_PROSODY_VERSION:-13.0.1-1+deb131u}
cache=${PARLEY_DEBIAN13_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parley/debian13}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
rebuild=0 quiet=0

while [ $# -gt 0 ]; do
  case $1 in
    --rebuild) rebuild=1 ;;
    --quiet) quiet=1 ;;
    -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "$prog: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

say() { [ "$quiet" = 1 ] || echo "$prog: $*" >&2; }
die() { echo "$prog: $*" >&2; exit 1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

# Runs a build step with its output in a log; shows the log's end if it fails.
logged() {
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "failed: $* (log: $log)"
  fi
}

# The URI this machine's apt uses for bookworm main (deb822 .sources files, then
# one-line .list files), so that no repository host is written down here.
bookworm_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && suites ~ /(^| )bookworm( |$)/ && comps ~ /(^| )main( |$)/ && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
        types = suites = comps = uris = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "suites") suites = $0
        else if (key == "components") comps = $0; else if (key == "uris") uris = $0 }
      END { if (!found) flush() }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    # deb [options] uri suite components...
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
      awk '$1 == "deb" && $3 == "bookworm" { for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit } }'
  done
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9 # two runs at once would build into the same directories

started=$(now)
[ "$rebuild" = 0 ] || rm -rf "$cache/stamps"
mkdir -p "$cache/stamps" "$cache/src" "$cache/logs"

strophe_prefix=$cache/libstrophe-$strophe_version
prosody_prefix=$cache/prosody-$prosody_version

# Downloads and unpacks source package $1 at version $2 into $cache/src/$1-$2.
fetch_source() {
  local pkg=$1 ver=$2 dest=$cache/src/$1-$2 apt_dir=$cache/apt t
  [ -d "$dest" ] && [ -e "$cache/stamps/src-$pkg-$ver" ] && return
  t=$(now)
  if [ ! -e "$apt_dir/updated" ]; then
    local mirror=${PARLEY_DEBIAN_MIRROR:-$(bookworm_uri | head -n 1)}
    [ -n "$mirror" ] || die "no bookworm main entry in /etc/apt; set PARLEY_DEBIAN_MIRROR"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    printf 'deb-src [signed-by=%s] %s trixie main\n' "$keyring" "$mirror" >"$apt_dir/sources.list"
    say "apt update (trixie sources) from $mirror"
    logged "$cache/logs/apt-update.log" "${apt[@]}" update
    touch "$apt_dir/updated"
  fi
  rm -rf "$cache/src/dl-$pkg" "$dest" "$cache/logs/$pkg-"*.log
  mkdir -p "$cache/src/dl-$pkg"
  say "downloading source $pkg=$ver"
  (cd "$cache/src/dl-$pkg" && logged "$cache/logs/$pkg-download.log" "${apt[@]}" source --download-only "$pkg=$ver")
  # apt checked the files against the signed index; dpkg-source applies Debian's patches.
  logged "$cache/logs/$pkg-unpack.log" dpkg-source -x "$cache/src/dl-$pkg/${pkg}_${ver#*:}.dsc" "$dest"
  touch "$cache/stamps/src-$pkg-$ver"
  say "$pkg $ver source ready in $(since "$t")"
}

apt_dir=$cache/apt
apt=(apt-get -q -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=/dev/null
     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
     -o Dir::Etc::preferencesparts=/dev/null)
# As root, apt downloads as _apt, who cannot write into a cache under root's home.
[ "$(id -u)" != 0 ] || apt+=(-o APT::Sandbox::User=root)

jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -e "$cache/stamps/libstrophe-$strophe_version" ]; then
  fetch_source libstrophe "$strophe_version"
  t=$(now) src=$cache/src/libstrophe-$strophe_version log=$cache/logs/libstrophe-build.log
  : >"$log"
  say "building libstrophe $strophe_version"
  rm -rf "$strophe_prefix"
  (cd "$src" &&
    logged "$log" ./bootstrap.sh &&
    logged "$log" ./configure --prefix="$strophe_prefix" --disable-static &&
    logged "$log" make -j"$jobs" &&
    logged "$log" make install)
  [ -e "$strophe_prefix/lib/pkgconfig/libstrophe.pc" ] || die "no libstrophe.pc under $strophe_prefix"
  touch "$cache/stamps/libstrophe-$strophe_version"
  say "libstrophe $strophe_version built in $(since "$t")"
fi

if [ ! -e "$cache/stamps/prosody-$prosody_version" ]; then
  fetch_source prosody "$prosody_version"
  t=$(now) src=$cache/src/prosody-$prosody_version log=$cache/logs/prosody-build.log
  : >"$log"
  say "building prosody $prosody_version"
  rm -rf "$prosody_prefix"
  # idn2 is missing the stringprep.h that Prosody wants; ICU has what it needs.
  (cd "$src" &&
    logged "$log" ./configure --prefix="$prosody_prefix" --lua-version=5.4 \
      --with-lua-include=/usr/include/lua5.4 --idn-library=icu &&
    logged "$log" make -j"$jobs" &&
    logged "$log" make install)
  [ -x "$prosody_prefix/bin/prosody" ] || die "no prosody under $prosody_prefix"
  touch "$cache/stamps/prosody-$prosody_version"
  say "prosody $prosody_version built in $(since "$t")"
fi

# The receiver is rebuilt whenever its source or the library changes. An
# RPATH (not the RUNPATH that ld writes by default) wins over LD_LIBRARY_PATH,
# which R's etc/ldpaths starts with the system's directory and its
# libstrophe.so.0 of another version: so it runs 0.14 also when R starts it.
receiver_src=$self_dir/strophe-receiver.c
receiver=$cache/bin/strophe-receiver
if [ -e "$receiver_src" ]; then
  key=$( (cat "$receiver_src"; echo "$strophe_version") | sha256sum | cut -c1-16)
  if [ ! -x "$receiver" ] || [ ! -e "$cache/stamps/receiver-$key" ]; then
    t=$(now)
    mkdir -p "$cache/bin"
    rm -f "$cache/stamps"/receiver-*
    # shellcheck disable=SC2046 # pkg-config's flags are words
    logged "$cache/logs/receiver-build.log" cc -std=c99 -O2 -Wall -Wextra -Werror -o "$receiver" "$receiver_src" \
      $(PKG_CONFIG_PATH=$strophe_prefix/lib/pkgconfig pkg-config --cflags --libs libstrophe) \
      -Wl,-rpath,"$strophe_prefix/lib" -Wl,--disable-new-dtags
    touch "$cache/stamps/receiver-$key"
    say "strophe-receiver built in $(since "$t")"
  fi
fi

vars=(
  PARLEY_D13_STROPHE_PREFIX "$strophe_prefix"
  PARLEY_D13_PKG_CONFIG_PATH "$strophe_prefix/lib/pkgconfig"
  PARLEY_D13_LD_LIBRARY_PATH "$strophe_prefix/lib"
  PARLEY_D13_PROSODY "$prosody_prefix/bin/prosody"
  PARLEY_D13_PROSODYCTL "$prosody_prefix/bin/prosodyctl"
)
[ ! -x "$receiver" ] || vars+=(PARLEY_D13_RECEIVER "$receiver")
{
  for ((i = 0; i < ${#vars[@]}; i += 2)); do
    printf 'export %s=%q\n' "${vars[i]}" "${vars[i + 1]}"
  done
} >"$cache/env.tmp"
mv "$cache/env.tmp" "$cache/env"
cat "$cache/env"
say "ready in $(since "$started") (env: $cache/env)"
