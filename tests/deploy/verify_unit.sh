#!/usr/bin/env bash
# Checks deploy/strovik.service with `systemd-analyze verify`, which works
# offline (no systemd needed as PID 1). verify insists that ExecStart names an
# existing program, so a copy pointing at the built binary is checked.
#
#   verify_unit.sh UNIT_FILE BINARY
# Exit 77 (skipped) where systemd-analyze is not installed.
set -euo pipefail
unit=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=.*#ExecStart=$binary#" "$unit" >"$dir/strovik.service"
grep -q "^ExecStart=$binary\$" "$dir/strovik.service" || { echo "no ExecStart= line in $unit" >&2; exit 1; }
# verify prints problems but still exits 0 for some of them: any output fails.
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$dir/strovik.service" 2>&1) || { echo "$out" >&2; exit 1; }
if [ -n "$out" ]; then
  echo "$out" >&2
  exit 1
fi
echo "unit verified"
