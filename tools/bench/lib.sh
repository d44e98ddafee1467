# Sourced by the benchmark scripts: the checks they all start with, a
# snapshot of the tree built into a private library (Parley, its test host,
# the tests' receiver and the bench scripts are the snapshot's; BENCH_FROM_HEAD=1
# takes the last commit instead of the working tree, but for tools/bench), the
# facts about this machine for the report, and the run inside the test host.

# bench_start NAME PACKAGE...: run from the repository root, as root (the test
# host needs it); sets `name`, `root`, `out` (where results go: BENCH_OUT, else
# the tree's bench-results) and `t_start`, and installs the Debian packages the
# run needs beyond the tests' own.
bench_start() {
  name=$1
  shift
  root=$(pwd)
  [ -f "$root/DESCRIPTION" ] && [ -d "$root/tools/bench" ] ||
    { echo "$name: run it from the repository root" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "$name: must run as root (test host)" >&2; exit 2; }
  out=${BENCH_OUT:-$root/bench-results}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  t_start=$(date +%s)
  bash "$root/tools/install-deps.sh" rsync "$@" >/dev/null
}

# bench_snapshot NAME: sets `work` (removed on exit) and `tree`.
bench_snapshot() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/parley-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM
  mkdir -p "$work/lib" "$work/src"
  tree=$work/src/Parley
  if [ "${BENCH_FROM_HEAD:-0}" = 1 ]; then
    # The last commit, without the edits others have under way in the tree;
    # the bench scripts are still the tree's.
    mkdir -p "$tree"
    git -C "$root" archive HEAD | tar -x -C "$tree"
    rsync -a "$root/tools/bench/" "$tree/tools/bench/"
  else
    # Objects left by someone's build may be older than the sources they came from.
    rsync -a --exclude .git --exclude '/src/*.o' --exclude '/src/*.so' "$root/" "$tree/"
  fi
  R CMD INSTALL -l "$work/lib" "$tree" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "$1: Parley did not install" >&2; exit 1; }
}

# bench_facts PACKAGE...: writes $work/facts.txt, with each Debian package's version.
bench_facts() {
  local p
  {
    echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "cores=$(nproc)"
    echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
    echo "memory=$(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
    echo "kernel=$(uname -r)"
    echo "libstrophe=$(pkg-config --modversion libstrophe)"
    echo "R=$(R --version | head -1 | awk '{print $3}')"
    echo "Parley=$(sed -n 's/^Version: //p' "$tree/DESCRIPTION")"
    echo "commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
      [ "${BENCH_FROM_HEAD:-0}" = 1 ] ||
      git -C "$root" diff --quiet HEAD -- R src DESCRIPTION 2>/dev/null || echo ' (with local changes)')"
    for p in "$@"; do
      echo "$p=$(dpkg-query -W -f='${Version}' "$p")"
    done
  } >"$work/facts.txt"
}

# bench_in_host SETUPS SCRIPT.R: runs the snapshot's tools/bench/SCRIPT.R inside
# the test host (those set-ups) with the snapshot's library; it writes into
# $BENCH_OUT, a folder of the work directory, with facts.txt there already.
bench_in_host() {
  export BENCH_LIB=$work/lib BENCH_WORK=$work BENCH_DIR=$tree/tools/bench BENCH_OUT=$work/out
  mkdir -p "$BENCH_OUT"
  cp "$work/facts.txt" "$BENCH_OUT/facts.txt"
  bash "$tree/tools/test-host.sh" --only "$1" -- Rscript "$BENCH_DIR/$2"
}

# bench_keep REPORT FILE...: copies what the run wrote (those present) into
# `out`, prints the report (the first) and the time the run took.
bench_keep() {
  local f
  for f in "$@"; do
    [ ! -f "$BENCH_OUT/$f" ] || cp "$BENCH_OUT/$f" "$out/"
  done
  cat "$out/$1"
  echo "$name: done in $(($(date +%s) - t_start)) s"
}
