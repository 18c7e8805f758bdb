#!/bin/sh
# Prints, as a JSON list, the options of the given FFmpeg (default: ffmpeg on PATH) that take
# no value: every option of `-h full` that FFmpeg accepts as the last argument without
# "Missing argument", and every "no" form it accepts. The help options take an optional
# topic and the device listings a device; the callers keep those as options with a value.
set -eu
ffmpeg=$(command -v "${1:-ffmpeg}")
# -report writes its file into the working folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
probe() {
    out=$("$ffmpeg" -hide_banner -nostdin "$1" </dev/null 2>&1 >/dev/null) || true
    case $out in
    *"Missing argument for option"* | *"Unrecognized option"*) return 1 ;;
    esac
}
"$ffmpeg" -hide_banner -h full 2>/dev/null | awk '/^[A-Z].*AVOptions:$/ { exit } /^-/ { print $1 }' | sort -u |
    while read -r option; do
        case $option in
        -h | -\? | -help | --help | -sources | -sinks) continue ;;
        esac
        probe "$option" && printf '%s\n' "$option"
        probe "-no${option#-}" && printf '%s\n' "-no${option#-}"
    done | sort -u | awk 'BEGIN { printf "[" } { if (NR > 1) printf ","; printf "\n  \"%s\"", $0 } END { print "\n]" }'
