#!/usr/bin/env bash
# Installs what the build needs and the peers the benches compare with (FFMS2's indexer and
# library), when missing. Only the benches need the peers; ./test.sh never installs them.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/deps.sh" ffmsindex libffms2-dev
