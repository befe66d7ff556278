#!/usr/bin/env bash
# Checks deploy/haproxy.cfg the way HAProxy itself reads it (`haproxy -c`,
# which parses and resolves everything without binding a port). A warning
# fails too: HAProxy starts with one, but it names a setting that does not do
# what the file says.
#
#   verify_haproxy.sh CONFIG
# Exit 77 (skipped) where haproxy is not installed.
set -euo pipefail
cfg=$1
haproxy=$(command -v haproxy || true)
[ -n "$haproxy" ] || [ ! -x /usr/sbin/haproxy ] || haproxy=/usr/sbin/haproxy
[ -n "$haproxy" ] || { echo "haproxy not installed"; exit 77; }
out=$("$haproxy" -c -f "$cfg" 2>&1) || { echo "$out" >&2; exit 1; }
if grep -q '\[WARNING\]\|\[ALERT\]' <<<"$out"; then
  echo "$out" >&2
  exit 1
fi
# The checks the balancer relies on to take a draining or dead instance out.
for line in 'option httpchk GET /readyz' 'http-check expect status 200' 'balance leastconn' 'option forwardfor'; do
  grep -q "^ *$line\$" "$cfg" || { echo "$cfg lacks: $line" >&2; exit 1; }
done
echo "$out"
