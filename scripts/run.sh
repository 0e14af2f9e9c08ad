#!/usr/bin/env bash
# Sets up the machine, builds the bridge optimised and runs it in the foreground.
# Configuration comes from the environment (see README.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build --target kelmo-bridge >&2
exec build/bin/kelmo-bridge
