#!/usr/bin/env bash
# ThreadSanitizer run of the parts that share data between threads: the parallel
# file downloads, the hashing pool, the chunk planner (parallel index fetches,
# local files cut on the pool), the shared download limit and the stop that
# reach running transfers, and the runs that use them. A separate build
# without the window (TSan and GTK do not mix), only the targets it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_TSAN=ON -DKEL_BUILD_LAUNCHER=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target patchcore_download_test patchcore_delta_test patchcore_parts_test patchcore_verify_test patchcore_pool_test patchcore_apply_test \
  patchcore_http_test patchcore_remote_test

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
ctest --test-dir "$build" --output-on-failure -R '^(DownloadAll|CutLocalFile|Planner|FetchParts|RepairFiles|VerifyAndRepair|ParallelFor|ParallelForReporting|RunUpdate|RunUpdateStop|Throttled|TokenBucket|HttpRemote)\.'
