#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing: as root
# with apt-get, otherwise by printing the one line to run and stopping.
set -euo pipefail

missing=()
for pkg in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
else
  echo "Missing packages. Run this, then try again:"
  echo "sudo apt-get install -y ${missing[*]}"
  exit 1
fi
