#!/usr/bin/env bash
# Installs what the build needs, builds the programs and the test peers (not the tests), and starts
# the manager.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release programs
exec "$root/build/bin/Velnor3" "$@"
