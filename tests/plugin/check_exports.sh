#!/usr/bin/env bash
# Checks that a shared library defines exactly the given dynamic symbols.
# Usage: check_exports.sh <library> <symbol>...
set -euo pipefail
lib=$1
shift
want=$(printf '%s\n' "$@" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$have" != "$want" ]; then
  echo "FAIL: $(basename "$lib") exports [$(echo $have)], expected exactly [$(echo $want)]"
  exit 1
fi
echo "$(basename "$lib") exports exactly: $(echo $have)"
