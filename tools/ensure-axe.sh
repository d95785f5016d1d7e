#!/usr/bin/env bash
# Installs what the browser tests load into the page, axe-core (the
# accessibility engine), from npm into BUILD_DIR/browser, as
# tests/browser/package-lock.json pins it, when it is not there yet.
#   tools/ensure-axe.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: tools/ensure-axe.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/.." && pwd)
target="$build/browser"
[[ -f "$target/node_modules/axe-core/axe.min.js" ]] &&
  cmp -s "$here/tests/browser/package-lock.json" "$target/package-lock.json" && exit 0

# npm from Debian where none is on the PATH (a Node.js installed otherwise
# brings its own, which another package could clash with).
command -v npm >/dev/null || "$here/tools/ensure-deps.sh" npm
if ! command -v npm >/dev/null; then
  echo "The browser tests need npm to install axe-core: install Node.js and npm, then try again."
  exit 1
fi
mkdir -p "$target"
cp "$here/tests/browser/package.json" "$here/tests/browser/package-lock.json" "$target/"
echo "Installing axe-core for the browser tests into $target"
(cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
