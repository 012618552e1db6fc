#!/usr/bin/env bash
# Runs one share of a Qt Test program's cases: qtest-shard.sh INDEX COUNT PROGRAM [ARGS...]
# The program lists its functions and data rows (-datatags); share INDEX (1..COUNT) takes every
# COUNT-th of them, starting at the INDEX-th, so that every case, also one added later, runs in exactly
# one share.
set -euo pipefail
index=$1 count=$2 program=$3
shift 3
listing=$("$program" -datatags)
cases=()
n=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    rest=${line#* }          # drop the class name
    function=${rest%% *}
    if [ "$function" = "$rest" ]; then
        selected=$function   # a function without data rows
    else
        selected="$function:${rest#* }"
    fi
    case "$function" in initTestCase|cleanupTestCase|init|cleanup) continue ;; esac
    if [ $((n % count + 1)) -eq "$index" ]; then
        cases+=("$selected")
    fi
    n=$((n + 1))
done <<<"$listing"
if [ ${#cases[@]} -eq 0 ]; then
    echo "qtest-shard: share $index of $count holds no case of $n"
    exit 0
fi
exec "$program" "$@" "${cases[@]}"
