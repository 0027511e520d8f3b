#!/usr/bin/env bash
# Two replicas of the gallery API on one PostgreSQL gallery, behind nginx as a round-robin
# balancer: publish through the balancer and watch the item appear on both replicas.
#
#   scripts/run-replicas.sh
#
# nginx listens on 127.0.0.1:4000 (PORT), the replicas on 4001 and 4002, a throwaway PostgreSQL
# cluster on 4103 (PG_PORT), the devstack simulators as for scripts/run.sh. Everything lives in
# a temporary folder and stops on Ctrl-C (or SIGTERM). Standard input is never read.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh nginx-light
bash scripts/build.sh build

port=${PORT:-4000}
pg_port=${PG_PORT:-4103}
kelvo_port=${KELVO_SIM_PORT:-4101}
chain_port=${CHAIN_SIM_PORT:-4102}
state=$(mktemp -d)
chmod 755 "$state"
pids=()
bindir=$(dirname "$(ls /usr/lib/postgresql/*/bin/pg_ctl | sort | tail -n1)")
as_pg=()
[ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)

cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  [ -f "$state/nginx.pid" ] && kill -TERM "$(cat "$state/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  [ -d "$state/pg" ] && "${as_pg[@]}" "$bindir/pg_ctl" -D "$state/pg" -m fast -w stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# PostgreSQL: a cluster of its own, loopback only, trust for local demo use.
mkdir "$state/pg" && [ ${#as_pg[@]} -gt 0 ] && chown postgres:postgres "$state/pg"
"${as_pg[@]}" "$bindir/initdb" -D "$state/pg" -U gallery --auth=trust -E UTF8 --locale=C >/dev/null
"${as_pg[@]}" "$bindir/pg_ctl" -D "$state/pg" -l "$state/pg/log" -w \
  -o "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$state/pg" start >/dev/null
"${as_pg[@]}" "$bindir/psql" -X -q -h "$state/pg" -p "$pg_port" -U gallery -d postgres -c 'CREATE DATABASE gallery'

python3 -B tools/devstack/devstack.py --kelvo-port "$kelvo_port" --chain-port "$chain_port" \
  --env-file "$state/env" </dev/null &
pids+=($!)
for _ in $(seq 100); do [ -f "$state/env" ] && break; sleep 0.1; done
[ -f "$state/env" ] || { echo "run-replicas: the devstack did not come up in time" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
. "$state/env"
set +a
export KELVO_API_KEY="${KELVO_API_KEY:-devstack-demo-key}"
export R2_TRANSIENT_ACCOUNT="http://127.0.0.1:$kelvo_port/r2"
export MODEL_PRESETS_PATH=./server/config/model_presets.json
export GALLERY_DATABASE_URL="postgresql://gallery@127.0.0.1:$pg_port/gallery"
export GALLERY_STORE_PATH=./data/gallery.json   # imported once when the database is new

for n in 1 2; do
  GALLERY_SERVER_ADDR="127.0.0.1:$((port + n))" ./build/bin/gallery-api </dev/null \
    2> >(sed -u "s/^/[replica $n] /" >&2) &
  pids+=($!)
done

cat >"$state/nginx.conf" <<CONF
pid $state/nginx.pid;
error_log stderr warn;
events {}
http {
  access_log off;
  client_body_temp_path $state;
  upstream replicas { server 127.0.0.1:$((port + 1)); server 127.0.0.1:$((port + 2)); keepalive 16; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://replicas;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      add_header X-Replica \$upstream_addr always;
    }
  }
}
CONF
nginx -c "$state/nginx.conf" -g 'daemon off;' </dev/null &
pids+=($!)

echo "run-replicas: balancer on http://127.0.0.1:$port, replicas on $((port + 1)) and $((port + 2))"
echo "run-replicas: the X-Replica answer header names the replica that answered"
wait -n "${pids[@]}"
