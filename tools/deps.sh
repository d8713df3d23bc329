#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Needs root for apt-get.
set -euo pipefail

# clang and libclang-rt-14-dev build the libFuzzer targets (the `fuzz` preset).
packages=(cmake g++ ninja-build libgtest-dev clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
