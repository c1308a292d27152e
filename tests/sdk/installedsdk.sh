#!/usr/bin/env bash
# Installs the SDK component of BUILD_DIR into a temporary prefix, builds the
# RuntimeModule example out of tree against it, and checks that the module
# library exports GetModule and nothing else.
# Usage: installedsdk.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --component sdk >"$work/install.log"
# Only the SDK: no programs, no module libraries.
if [ -e "$work/prefix/bin" ] || ls "$work/prefix"/lib*/*.so >/dev/null 2>&1; then
  echo "the sdk component installed more than the SDK:"; find "$work/prefix" -type f; exit 1
fi

cmake -S "$source_dir/examples/runtimemodule" -B "$work/build" \
      -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j4 >"$work/build.log" || { cat "$work/build.log"; exit 1; }

library="$work/build/libRuntimeModule.so"
exported=$(nm -D --defined-only "$library" | awk '{print $3}')
if [ "$exported" != "GetModule" ]; then
  echo "libRuntimeModule.so exports more than GetModule:"; echo "$exported"; exit 1
fi
echo "built $library against the SDK in $work/prefix"
