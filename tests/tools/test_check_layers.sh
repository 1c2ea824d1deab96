#!/usr/bin/env bash
# The layering check passes on the tree, and fails on a copy of it into which
# an upward include, a sideways include and a Qt header in the core are planted.
set -euo pipefail
source_dir=$1
check=$source_dir/scripts/check-layers.py

python3 "$check" "$source_dir"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$source_dir/sim" "$work/"
printf '#include "appcore/update.h"\n' >"$work/src/device/zz_planted_up.h"
printf '#include "net/http.h"\n' >"$work/src/device/zz_planted_side.cpp"
printf '#include <QString>\n' >"$work/src/appcore/zz_planted_qt.cpp"
printf '#include "dialogs/configdialog.h"\n' >"$work/src/cli/zz_planted_cli.cpp"
set +e
out=$(python3 "$check" "$work" 2>&1)
rc=$?
set -e
echo "$out"
[ "$rc" -eq 1 ] || { echo "expected exit 1, got $rc" >&2; exit 1; }
for want in 'src/device/zz_planted_up.h:1: device includes "appcore/update.h" (appcore), upward' \
    'src/device/zz_planted_side.cpp:1: device includes "net/http.h" (net), sideways' \
    'src/appcore/zz_planted_qt.cpp:1: appcore is Qt-free but includes <QString>' \
    'src/cli/zz_planted_cli.cpp:1: cli may not include "dialogs/configdialog.h" (dialogs)'; do
    grep -qF "$want" <<<"$out" || { echo "missing finding: $want" >&2; exit 1; }
done
[ "$(grep -c 'zz_planted' <<<"$out")" -eq 4 ] || { echo "unexpected findings" >&2; exit 1; }
