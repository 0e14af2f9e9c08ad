#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks what landed, and builds a small program
# against the installed engine twice: through its CMake package and through pkg-config.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX "CXX_FLAGS"
set -euo pipefail
build=$1 source=$2 cxx=$3 flags=${4:-}
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" > "$work/install.log"

[ -x "$prefix/bin/kelmo-bridge" ] || { echo "missing bin/kelmo-bridge"; exit 1; }
for exe in kelmo-sync-server kelmo-workspace; do
  if [ -x "$build/bin/$exe" ]; then
    [ -x "$prefix/bin/$exe" ] || { echo "missing bin/$exe"; exit 1; }
  fi
done
if [ -x "$build/bin/kelmo-sync-server" ]; then
  unit="$prefix/lib/systemd/user/kelmo-sync-server.service"
  [ -f "$unit" ] || { echo "missing the systemd user unit"; exit 1; }
  grep -q "^ExecStart=$prefix/bin/kelmo-sync-server\$" "$unit" || { echo "bad ExecStart"; exit 1; }
fi
for header in zuvo/doc.h zuvo/encoding.h zuvo/common/version_vector.h; do
  [ -f "$prefix/include/$header" ] || { echo "missing include/$header"; exit 1; }
done

cmake -S "$source/examples/zuvo-hello" -B "$work/cmake" -G Ninja \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" \
  > "$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
out=$("$work/cmake/zuvo-hello")
[ "$out" = "> Hello, world" ] || { echo "cmake build printed: $out"; exit 1; }

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
"$cxx" $flags "$source/examples/zuvo-hello/main.cpp" -o "$work/hello-pc" $(pkg-config --cflags --libs zuvo)
out=$("$work/hello-pc")
[ "$out" = "> Hello, world" ] || { echo "pkg-config build printed: $out"; exit 1; }
echo "installed tree builds and runs"
