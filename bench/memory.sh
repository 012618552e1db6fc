#!/bin/sh
# Resident memory of velnorcli against the display simulator, for each case: the peak (VmHWM) and the
# settled figure (VmRSS once the last frame has been acknowledged and the session is idle).
#   bench/memory.sh            uses the release build in build/ (VELNOR_BUILD_DIR to change;
#                              VELNOR_VIEWER names another velnorcli to measure)
# Each case runs one session under the offscreen platform. The last cases fill the progressive tile cache.
set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VELNOR_BUILD_DIR:-$source_dir/build}
cmake --build "$build_dir" --target velnorcli velnor-display-sim >/dev/null
viewer=${VELNOR_VIEWER:-$build_dir/bin/velnorcli}
sim=$build_dir/bin/velnor-display-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_case NAME GEOMETRY ACKS SIM-ARGS...
run_case() {
    name=$1 geometry=$2 acks=$3
    shift 3
    out=$work/sim-$$-$(date +%s%N)
    "$sim" --once --open-channels --ask-password --geometry "$geometry" --desktop --end-after-acks "$acks" \
        --end-delay 5000 "$@" >"$out" 2>/dev/null &
    sim_pid=$!
    while [ ! -s "$out" ]; do sleep 0.05; done
    url=$(head -n 1 "$out")
    echo x | XDG_CONFIG_HOME=$work QT_QPA_PLATFORM=offscreen "$viewer" --url "$url" --user bench \
        --geometry 1024x768 >/dev/null 2>&1 &
    viewer_pid=$!
    peak=0 rss=0 settled=0 since=
    while kill -0 "$viewer_pid" 2>/dev/null; do
        status=$(cat "/proc/$viewer_pid/status" 2>/dev/null) || break
        now_peak=$(echo "$status" | awk '/^VmHWM/ {print $2}')
        now_rss=$(echo "$status" | awk '/^VmRSS/ {print $2}')
        [ -n "$now_peak" ] && peak=$now_peak
        [ -n "$now_rss" ] && rss=$now_rss
        # Settled: two seconds after the simulator saw its last frame acknowledged.
        if [ "$settled" = 0 ] && grep -q '^acknowledged' "$out"; then
            [ -z "$since" ] && since=$(date +%s)
            [ $(($(date +%s) - since)) -ge 2 ] && settled=$rss
        fi
        sleep 0.1
    done
    wait "$viewer_pid" || true
    wait "$sim_pid" || true
    printf '%-44s peak %6d MB   settled %6d MB\n' "$name" $((peak / 1024)) $((settled / 1024))
}

run_case "1920x1080, 200 full-screen PNG frames" 1920x1080 200 --full-frames --fps 60
# The largest updates and desktops the viewer takes: 256 MB of image tiles decoded in one update, 512 MB of
# surfaces.
run_case "8192x8192 painted whole, one PNG" 8192x8192 3
run_case "8192x8192 as four PNG tiles" 8192x8192 3 --background-tiles 2
run_case "16384x8192 painted whole, 32,768 RFX7 tiles" 16384x8192 3 --codec 2

# run_flood NAME GEOMETRY KIND: the simulator's surface flood KIND (sent once the session is up, frames
# paced by the viewer's acknowledgements), held until the viewer has settled for two seconds, then a
# Disconnect. The session may also end on its own (the viewer refuses what goes past its budget).
run_flood() {
    name=$1 geometry=$2 kind=$3
    # The simulator goes with its client: a line for it that comes too late is not worth the script.
    trap '' PIPE
    out=$work/sim-$$-$(date +%s%N)
    fifo=$out.in
    mkfifo "$fifo"
    "$sim" --once --geometry "$geometry" --flood "$kind" --flood-ms 2000 --after-flood hold <"$fifo" >"$out" \
        2>/dev/null &
    sim_pid=$!
    exec 3>"$fifo"
    while [ ! -s "$out" ]; do sleep 0.05; done
    url=$(head -n 1 "$out")
    XDG_CONFIG_HOME=$work QT_QPA_PLATFORM=offscreen "$viewer" --url "$url" --user bench --password pw \
        --geometry 1024x768 >/dev/null 2>"$out.err" &
    viewer_pid=$!
    while ! grep -q '^ready' "$out" && kill -0 "$viewer_pid" 2>/dev/null; do sleep 0.05; done
    echo flood >&3
    peak=0 rss=0 settled=0 since=
    while kill -0 "$viewer_pid" 2>/dev/null; do
        status=$(cat "/proc/$viewer_pid/status" 2>/dev/null) || break
        now_peak=$(echo "$status" | awk '/^VmHWM/ {print $2}')
        now_rss=$(echo "$status" | awk '/^VmRSS/ {print $2}')
        [ -n "$now_peak" ] && peak=$now_peak
        [ -n "$now_rss" ] && rss=$now_rss
        if [ "$settled" = 0 ] && grep -q '^flooded' "$out"; then
            [ -z "$since" ] && since=$(date +%s)
            if [ $(($(date +%s) - since)) -ge 2 ]; then
                settled=$rss
                echo end >&3 || true
            fi
        fi
        sleep 0.1
    done
    exec 3>&-
    wait "$viewer_pid" || true
    wait "$sim_pid" || true
    frames=$(awk '/^flooded/ {print $2}' "$out")
    ending=$(sed -n 's/^velnorcli: //p' "$out.err" | head -n 1)
    printf '%-44s peak %6d MB   settled %6d MB   %s frames shown%s\n' "$name" $((peak / 1024)) \
        $((settled / 1024)) "${frames:-0}" "${ending:+; ended: $ending}"
}

# The progressive tile cache filled: two surfaces as large as the surface limit allows beside a 1024x768
# desktop, painted whole in turn with RFX7 tiles of noise (full cache entries) or of one colour.
run_flood "tile cache, two surfaces at the limit, flat" 1024x768 cache-flat
run_flood "tile cache, two surfaces at the limit, noise" 1024x768 cache-noise
