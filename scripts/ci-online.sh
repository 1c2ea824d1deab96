#!/usr/bin/env bash
# The online path end to end, in a build for a client with a version server:
# "Gorvant", its server on 127.0.0.1 with the port the tests choose (taken
# from KORVANA_VERSION_PORT, which only such a test build reads). Builds
# only the CLI and the online tests, then runs check-online, update --online
# and the window's online update against lighttpd on 127.0.0.1.
#
#   bash scripts/ci-online.sh [BUILD_DIR]     (default build-online)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-online}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_WERROR=ON \
    -DKORVANA_BENCH=OFF -DKORVANA_CLIENT_TAG=Gorvant \
    -DKORVANA_VERSION_HOST_GORVANT=http://127.0.0.1 -DKORVANA_VERSION_PORT_ENV=ON
cmake --build "$dir" -j "$(nproc)" --target korvana-cli korvana_online_tests test_window_online
# A skipped end-to-end test would mean the build has no server after all.
out=$(ctest --test-dir "$dir" -L online --output-on-failure --no-tests=error -j "$(nproc)") || {
    echo "$out"
    exit 1
}
echo "$out"
if grep -qE 'CliOnline\.[A-Za-z]+ \(Skipped\)' <<<"$out"; then
    echo "online tests were skipped in the Gorvant build" >&2
    exit 1
fi
