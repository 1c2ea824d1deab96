#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from a build
# directory, its Recommends checked, checked by lintian (no errors, no
# warnings), installed with apt-get, the installed korvana-cli from /usr/bin
# writing the sample package to a simulated device, then purged again.
#
#   scripts/ci-deb.sh [BUILD_DIR]     (default: build; configured and built if needed)
#
# Needs root (apt-get install) and lintian (scripts/install-deps.sh).
# Exit status: 0 passed, 1 failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
build=${1:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac

fail() {
    echo "ci-deb: FAILED: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "run it as root: it installs and removes the package"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh)"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANA_WERROR=ON
fi
cmake --build "$build" -j "$(nproc)"
out=$build/deb
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" -G DEB >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log"; fail "cpack"; }
if grep -i "warning" "$out/cpack.log"; then fail "cpack warned, see above"; fi
debs=("$out"/korvana_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one korvana_*.deb in $out"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
echo "ci-deb: built ${deb#"$root"/} ($(stat -c %s "$deb") bytes), version $version"
dpkg-deb -f "$deb" Depends
# What the tool relies on at run time: the eject without root; for the
# window, CJK text and Wayland.
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
wanted=(udisks2)
contents=$(dpkg-deb -c "$deb")
if grep -q ' \./usr/bin/korvana$' <<<"$contents"; then
    wanted+=("fonts-noto-cjk | fonts-wqy-microhei | fonts-droid-fallback" qt6-wayland)
fi
for r in "${wanted[@]}"; do
    case ", $recommends, " in
    *", $r, "*) ;;
    *) fail "the package does not recommend $r" ;;
    esac
done

# Only libraries the programs use are linked: dpkg-shlibdeps names any other.
unpacked=$out/unpacked
mkdir -p "$unpacked/debian"
printf 'Source: korvana\n\nPackage: korvana\nArchitecture: any\n' >"$unpacked/debian/control"
dpkg-deb -R "$deb" "$unpacked/debian/korvana"
(cd "$unpacked" && dpkg-shlibdeps -O --warnings=7 debian/korvana/usr/bin/*) >"$out/shlibdeps.log" 2>&1 ||
    { cat "$out/shlibdeps.log"; fail "dpkg-shlibdeps"; }
if grep -E "should not be linked|useless|warning" "$out/shlibdeps.log"; then
    fail "dpkg-shlibdeps warned, see above"
fi

# Every tag is shown; errors and warnings fail.
echo "--- lintian"
lintian --display-info --fail-on error,warning "$deb" ||
    fail "lintian reported errors or warnings"

echo "--- apt-get install"
work=$(mktemp -d /tmp/korvana-ci-deb.XXXXXX)
chmod 755 "$work" # apt reads the package as its own user
installed=0
cleanup() {
    if [ $installed = 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq korvana >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
if dpkg-query -W -f='${Status}' korvana 2>/dev/null | grep -q 'install ok installed'; then
    fail "korvana is installed already; purge it first (apt-get purge korvana)"
fi
cp "$deb" "$work/"
(cd "$work" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "./${deb##*/}") || fail "apt-get install ./${deb##*/}"
installed=1

echo "--- the installed files"
cli=/usr/bin/korvana-cli
for f in "$cli" /usr/lib/udev/rules.d/70-korvana.rules /usr/share/man/man1/korvana-cli.1.gz \
    /usr/share/bash-completion/completions/korvana-cli /usr/share/doc/korvana/copyright \
    /usr/share/doc/korvana/changelog.gz /usr/share/doc/korvana/THIRD_PARTY_NOTICES; do
    [ -f "$f" ] || fail "$f is not installed"
done
outside=$(dpkg -L korvana | grep -Ev '^(/\.|/usr|/usr/.*)$' || true)
[ -z "$outside" ] || fail "installed outside /usr: $outside"
"$cli" --version | tee "$work/version"
grep -q "^korvana-cli $version (tool version [0-9]*, client " "$work/version" ||
    fail "--version does not print the package version $version"

echo "--- the installed korvana-cli updates a simulated device"
cd "$work"
"$cli" package sample sample.dzk
if ! "$cli" --simulate=flash.bin update --yes sample.dzk >update.log 2>&1; then
    cat update.log
    fail "korvana-cli --simulate update --yes sample.dzk"
fi
tail -n 3 update.log
grep -q "Update Successfully!" update.log || fail "the update did not say it succeeded"
"$cli" --simulate=flash.bin info >info.log 2>&1 || { cat info.log; fail "info after the update"; }

echo "--- apt-get purge"
cd "$root"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq korvana >/dev/null || fail "apt-get purge korvana"
installed=0
[ ! -e "$cli" ] || fail "$cli is still there after the purge"
[ ! -e /usr/share/doc/korvana ] || fail "/usr/share/doc/korvana is still there after the purge"
echo "ci-deb: PASSED ($version)"
