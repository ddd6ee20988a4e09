# Sourced by the benchmark scripts that run programs of the build tree.
# shellcheck shell=bash
# bench_program BUILD NAME...: each target NAME built in BUILD (bench programs
# land in BUILD/bench/, quor_cli in BUILD/); a missing one is built with
# `cmake --build BUILD --target NAME` when BUILD is a configured tree, else
# the benchmark stops saying how to configure it.
bench_program() {
  local build=$1 name missing=()
  shift
  for name in "$@"; do
    [ -x "$build/bench/$name" ] || [ -x "$build/$name" ] || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "${missing[*]} not built and $build is no configured build tree; run" >&2
    echo "  bash scripts/build-deps.sh $build/deps.cmake && cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
    echo "  cmake --build $build --target ${missing[*]}" >&2
    exit 1
  fi
  echo "building ${missing[*]} (cmake --build $build --target ${missing[*]})" >&2
  cmake --build "$build" -j "${QUOR_JOBS:-3}" --target "${missing[@]}" >&2 || exit 1
}
