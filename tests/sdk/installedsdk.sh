#!/usr/bin/env bash
# Installs the SDK component of BUILD_DIR into a temporary prefix, compiles
# every installed header with only the SDK's include folders, builds the
# RuntimeModule example and the HelloModule of docs/writing-a-module.md out of
# tree against it, and checks that each module library exports GetModule and
# the SDK version only. Then runs HelloModule beside the build's broker and
# RuntimeModule: its greeting option and its outbound call must show in the
# logs.
# Usage: installedsdk.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --component sdk >"$work/install.log"
# Only the SDK: no programs, no module libraries; the wire contract with it.
if [ -e "$work/prefix/bin" ] || ls "$work/prefix"/lib*/*.so >/dev/null 2>&1; then
  echo "the sdk component installed more than the SDK:"; find "$work/prefix" -type f; exit 1
fi
[ -f "$work/prefix/share/ModuleServer/moduleserver.thrift" ] ||
  { echo "the SDK lacks share/ModuleServer/moduleserver.thrift"; exit 1; }

# Every installed header compiles with only the SDK's include folders: none
# of them needs a header the SDK does not install.
include_root="$work/prefix/include/ModuleServer"
(cd "$include_root" && find moduleserver -name '*.h' | sort | sed 's/.*/#include "&"/') |
  ${CXX:-c++} -std=c++20 -fsyntax-only -I"$include_root" -I"$include_root/wire" -x c++ - ||
  { echo "the installed headers do not compile on their own"; exit 1; }

# The files the document marks with <!-- file: PATH --> are the fenced blocks
# that follow the marks.
awk -v root="$work/doc" '
  /^<!-- file: .* -->$/ { path = root "/" $3; next }
  /^```/ && path != "" && !inside { inside = 1; system("mkdir -p \"$(dirname \"" path "\")\""); next }
  /^```/ && inside { inside = 0; close(path); path = ""; next }
  inside { print > path }
' "$source_dir/docs/writing-a-module.md"
[ -f "$work/doc/hello/hellomodule.cpp" ] || { echo "docs/writing-a-module.md has no HelloModule"; exit 1; }

build_module() {  # SOURCE BUILD LIBRARY
  cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
  cmake --build "$2" -j"${JOBS:-4}" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
  local exported
  exported=$(nm -D --defined-only "$2/$3" | awk '{print $3}' | sort | tr '\n' ' ')
  if [ "$exported" != "GetModule ModuleServerSdkVersion " ]; then
    echo "$3 exports more or less than GetModule and ModuleServerSdkVersion: $exported"; exit 1
  fi
}
build_module "$source_dir/examples/runtimemodule" "$work/build" libRuntimeModule.so
build_module "$work/doc/hello" "$work/hello" libHelloModule.so

# Starts a host on a free port with the remaining arguments; sets `port`.
start_host() {  # NAME ARGUMENTS...
  local name=$1; shift
  "$build_dir/bin/moduleserver" --listen 127.0.0.1:0 --log-file "$work/$name.log" "$@" \
    >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    port=$(sed -n 's/^Listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/$name.out")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "$name did not start:"; cat "$work/$name.out"; exit 1
}
# Waits up to 20 s for FILE to hold TEXT.
wait_for() {  # FILE TEXT
  for _ in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$1 never showed: $2"; cat "$1"; exit 1
}

start_host broker
broker=$port
start_host runtime --module "$work/build/libRuntimeModule.so" --name RuntimeModule \
  --broker "127.0.0.1:$broker"
wait_for "$work/broker.log" "RuntimeModule"
start_host hello --module "$work/hello/libHelloModule.so" --name HelloModule \
  --broker "127.0.0.1:$broker" --option greeting=Hi --option report_to=RuntimeModule
wait_for "$work/hello.log" "Hi from HelloModule"
wait_for "$work/runtime.log" "Reported SetDeviceOperationProgress from 127.0.0.1:"
echo "built and ran RuntimeModule and HelloModule against the SDK in $work/prefix"
