# Sourced by tools/check.sh, tools/sanitize.sh and tools/valgrind.sh: their common
# options, the dependencies, and a work directory with a copy of the tree to build.
# Before sourcing, a script sets `prog` (its messages' prefix) and may set
# takes_source=0 (no --source) and define own_option: called with the arguments
# left from an option it has to handle, it sets `took` to how many it used, or
# returns 1 for one it does not know.
# After parse_options: root (the repository), source_dir (the tree to build),
# keep; after make_work_dir: work, with the copy in $work/Parley.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source_dir=$root keep=0
: "${takes_source:=1}"

# Option $1 came without its value, $2.
needs() { echo "$prog: $1 needs $2" >&2; exit 2; }

parse_options() {
  while [ $# -gt 0 ]; do
    case $1 in
      --source)
        [ "$takes_source" = 1 ] || { echo "$prog: unknown argument $1" >&2; exit 2; }
        [ $# -ge 2 ] || needs --source "a directory"
        source_dir=$(cd "$2" && pwd); shift 2 ;;
      --keep) keep=1; shift ;;
      # The script's opening comment, without its "#".
      -h|--help) awk 'NR > 1 { if (!/^#/) exit; print }' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *)
        took=0
        if ! declare -F own_option >/dev/null || ! own_option "$@"; then
          echo "$prog: unknown argument $1" >&2; exit 2
        fi
        shift "$took" ;;
    esac
  done
}

install_deps() { bash "$root/tools/install-deps.sh"; }

cleanup_work_dir() {
  if [ "$keep" = 1 ]; then echo "$prog: kept $work" >&2; else rm -rf "$work"; fi
}

# Builds happen in a copy, so that no object file lands in the tree.
make_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/parley-$prog.XXXXXX")
  trap cleanup_work_dir EXIT
  rsync -a --exclude .git --exclude '*.Rcheck' --exclude 'Parley_*.tar.gz' \
    --exclude 'src/*.o' --exclude 'src/*.so' --exclude src/Makevars \
    "$source_dir/" "$work/Parley/"
}
