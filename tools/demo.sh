#!/usr/bin/env bash
# The package's main job on a throwaway local server: installs what is
# missing, starts the test host, sends a message from R through Parley to a
# second account and prints what that account received. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib"
rsync -a --exclude .git ./ "$work/Parley/"
R CMD INSTALL --no-docs -l "$work/lib" "$work/Parley" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
bash tools/test-host.sh -- Rscript tools/demo.R "$work/lib"
