#!/bin/sh
# Start to window shown (bench_window_start) while the catalogue endpoint misbehaves in one way,
# served by the loopback stand-in, in a private network namespace under Xvfb:
#   bench/catalogue_start.sh BUILD_DIR CASE [BEFORE_BINARY]
# CASE: slow_redirect (each hop answered after 1.5 s with a redirect back to the endpoint),
# rows:N (a catalogue of N generated rows) or sample (the stand-in's small catalogue).
# BEFORE_BINARY adds another build to the same rotation (OMBRIX_BENCH_BEFORE).
# OMBRIX_BENCH_STARTS is passed on (5 here unless set).
set -eu
build=$(cd "$1" && pwd)
case=$2
before=${3:-}
if [ "$(id -u)" = 0 ] && [ -z "${OMBRIX_IN_NAMESPACE:-}" ]; then
    export OMBRIX_IN_NAMESPACE=1
    exec unshare -n -- sh -c 'ip link set lo up && exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$@"' \
        sh "$0" "$build" "$case" "$before"
fi

work=$(mktemp -d)
"$build/tools/ombrix_stand_in" --port-file "$work/port" >/dev/null &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -s "$work/port" ]; do sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"

case $case in
slow_redirect) switches='{"versions":{"fail":"slow_redirect","delay_ms":1500}}' ;;
rows:*) switches="{\"versions\":{\"row_count\":${case#rows:}}}" ;;
sample) switches='{}' ;;
*) echo "unknown case $case" >&2; exit 2 ;;
esac
curl -fsS -X POST -d "$switches" "$base/__control/catalogue" >/dev/null

export OMBRIX_FFMPEG_SOURCES_URL="$base/api/app/ffmpeg/versions"
export OMBRIX_BENCH_STARTS="${OMBRIX_BENCH_STARTS:-5}"
if [ -n "$before" ]; then
    export OMBRIX_BENCH_BEFORE="$before"
fi
"$build/bench/bench_window_start"
