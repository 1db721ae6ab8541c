#!/usr/bin/env bash
# Installs the peers the benches compare with (FFMS2's indexer and library), when missing.
# Only the benches need them; ./test.sh never runs this.
set -euo pipefail
packages=(ffmpeg ffmsindex libffms2-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
