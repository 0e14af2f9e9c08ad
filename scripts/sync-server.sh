#!/usr/bin/env bash
# Sets up the machine, builds the sync server optimised and runs it in the foreground on the file
# backend, with its data in the XDG data home. Configuration comes from the environment (see
# README.md); without a password, the one in the data directory's "password" file is used, and
# created (random, mode 0600) the first time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build --target kelmo-sync-server >&2

data_home=${XDG_DATA_HOME:-$HOME/.local/share}
export KELMO_SYNC_DATA_DIR=${KELMO_SYNC_DATA_DIR:-$data_home/kelmo-sync}
mkdir -p "$KELMO_SYNC_DATA_DIR"
if [ -z "${KELMO_SYNC_PASSWORD:-}" ] && [ -z "${KELMO_SYNC_PASSWORD_FILE:-}" ]; then
  password_file=$KELMO_SYNC_DATA_DIR/password
  if [ ! -s "$password_file" ]; then
    (umask 077 && openssl rand -base64 24 | tr '+/' '-_' | tr -d '=' > "$password_file")
    echo "sync-server: created a random password in $password_file (mode 0600);" \
         "enter it as the sync password of your bridges" >&2
  fi
  export KELMO_SYNC_PASSWORD_FILE=$password_file
fi
exec build/bin/kelmo-sync-server
