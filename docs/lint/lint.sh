#!/usr/bin/env bash
# Lints docs/openapi.yaml with the pinned @redocly/cli of package-lock.json. The linter is
# installed into docs/lint/node_modules on the first run only (npm ci; later runs reuse it).
# Exit status: the linter's (non-zero on any error).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cli="$here/node_modules/@redocly/cli/bin/cli.js"
if [ ! -f "$cli" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1
exec node "$cli" lint --config "$here/redocly.yaml" --format=stylish "$here/../openapi.yaml" </dev/null
