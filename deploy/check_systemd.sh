#!/usr/bin/env bash
# Checks deploy/gallery-api.service: `systemd-analyze verify` must report nothing at all, the
# directives the recipe promises must be there, and `systemd-analyze security` must score it at
# most MAX_EXPOSURE (lower is safer; the score is printed).
#   deploy/check_systemd.sh <path of a gallery-api binary>
# Exit 77 (a skip for CTest) only when systemd-analyze is not installed or cannot run at all.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary=${1:?usage: check_systemd.sh <gallery-api binary>}
max_exposure=${MAX_EXPOSURE:-2.0}

if ! command -v systemd-analyze >/dev/null 2>&1 || ! systemd-analyze --version >/dev/null 2>&1; then
  echo "check_systemd: SKIP: systemd-analyze is not available here" >&2
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The unit as installed, with the binary and the settings file where they are on this machine
# (verify checks that the program exists).
cp "$here/gallery-api.env" "$tmp/gallery-api.env"
sed -e "s#^ExecStart=/usr/local/bin/gallery-api#ExecStart=$(realpath "$binary")#" \
    -e "s#^EnvironmentFile=/etc/gallery-api/gallery-api.env#EnvironmentFile=$tmp/gallery-api.env#" \
    "$here/gallery-api.service" >"$tmp/gallery-api.service"
grep -q "^ExecStart=$(realpath "$binary")\$" "$tmp/gallery-api.service"

fail=0
out=$(systemd-analyze verify --man=no "$tmp/gallery-api.service" 2>&1) || fail=1
if [ "$fail" -ne 0 ] || [ -n "$out" ]; then
  echo "check_systemd: systemd-analyze verify complained:" >&2
  echo "$out" >&2
  exit 1
fi
echo "check_systemd: systemd-analyze verify: clean"

unit="$here/gallery-api.service"
for want in '^DynamicUser=yes$' '^StateDirectory=gallery-api$' '^EnvironmentFile=' '^ProtectSystem=strict$' \
            '^NoNewPrivileges=yes$' '^Restart=on-failure$' '^KillSignal=SIGTERM$' '^CapabilityBoundingSet=$'; do
  grep -Eq "$want" "$unit" || { echo "check_systemd: $unit lacks $want" >&2; exit 1; }
done
# The stop timeout must exceed the graceful stop's deadline (GALLERY_SHUTDOWN_SECONDS, 30 s).
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
if [ -z "$stop" ] || [ "$stop" -le 30 ]; then
  echo "check_systemd: TimeoutStopSec must be above 30 s, is '${stop}'" >&2
  exit 1
fi

report=$(systemd-analyze security --offline=true --no-pager "$tmp/gallery-api.service" 2>&1) || {
  echo "$report" >&2
  echo "check_systemd: systemd-analyze security failed" >&2
  exit 1
}
score=$(echo "$report" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "check_systemd: systemd-analyze security: exposure $score (0 best, 10 worst; allowed up to $max_exposure)"
if [ -z "$score" ] || ! awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }'; then
  echo "$report" >&2
  exit 1
fi
