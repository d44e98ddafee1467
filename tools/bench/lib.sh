# Sourced by the benchmark scripts, with `root` set to the repository: a
# snapshot of the tree built into a private library (Parley, its test host,
# the tests' receiver and the bench scripts are the snapshot's; BENCH_FROM_HEAD=1
# takes the last commit instead of the working tree, but for tools/bench), and
# the facts about this machine for the report.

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
