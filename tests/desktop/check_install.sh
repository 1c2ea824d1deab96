#!/usr/bin/env bash
# Installs the desktop component into a temporary prefix and checks that every file
# lands where desktops look for it, unchanged, and that the files name each other
# consistently (icon, MIME type, desktop id). Where the MIME and desktop databases'
# tools are installed, builds those databases from the prefix and checks that a
# .dzk file maps to the tool. Then installs everything as a package would
# (prefix /usr under DESTDIR) and checks that nothing lands outside the prefix,
# that the programs, udev rule, man pages, completion and documents are there,
# and that the programs, the changelog and the AppStream data name one version.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR SOURCE_DIR}
src=${2:?usage: check_install.sh BUILD_DIR SOURCE_DIR}
id=io.github.korvana.Update
mime=application/x-korvana-package

tmp=$(mktemp -d "${TMPDIR:-/tmp}/korvana-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$tmp" --component desktop >/dev/null

declare -A expected=(
    ["share/applications/$id.desktop"]="packaging/$id.desktop"
    ["share/metainfo/$id.metainfo.xml"]="packaging/$id.metainfo.xml"
    ["share/mime/packages/$id.xml"]="packaging/$id.xml"
    ["share/icons/hicolor/scalable/apps/$id.svg"]="resources/icons/korvana.svg"
)
for n in 16 24 32 48 64 128 256; do
    expected["share/icons/hicolor/${n}x${n}/apps/$id.png"]="resources/icons/korvana-$n.png"
done

for dest in "${!expected[@]}"; do
    [ -f "$tmp/$dest" ] || fail "$dest was not installed"
    cmp -s "$tmp/$dest" "$src/${expected[$dest]}" || fail "$dest differs from ${expected[$dest]}"
done
extra=$(cd "$tmp" && find . -type f | sed 's|^\./||' | while read -r f; do
    [ -n "${expected[$f]+set}" ] || echo "$f"
done)
[ -z "$extra" ] || fail "unexpected files installed: $extra"

# The files must agree on the names that tie them together.
desktop=$tmp/share/applications/$id.desktop
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Icon)" = "$id" ] || fail "Icon= is '$(key Icon)', the icons are installed as $id"
[ "$(key StartupWMClass)" = "$id" ] || fail "StartupWMClass= does not name the desktop id"
[ "$(key MimeType)" = "$mime;" ] || fail "MimeType= is '$(key MimeType)'"
grep -q "<mime-type type=\"$mime\">" "$tmp/share/mime/packages/$id.xml" ||
    fail "the MIME package does not define $mime"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
    "$tmp/share/metainfo/$id.metainfo.xml" || fail "the metainfo does not launch $id.desktop"

if command -v update-mime-database >/dev/null; then
    XDG_DATA_DIRS="$tmp/share" update-mime-database "$tmp/share/mime"
    # globs2 lines are weight:type:glob[:flags]; no "cs" flag means any case matches.
    grep -Eq "^[0-9]+:$mime:\*\.dzk$" "$tmp/share/mime/globs2" ||
        fail "the MIME database has no case-insensitive *.dzk glob for $mime"
else
    echo "note: update-mime-database not installed, MIME database not built"
fi
if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$tmp/share/applications"
    grep -qx "$mime=$id.desktop;" "$tmp/share/applications/mimeinfo.cache" ||
        fail "the desktop database does not open $mime with $id.desktop"
else
    echo "note: update-desktop-database not installed, desktop database not built"
fi
echo "installed ${#expected[@]} files of the desktop component"

# --- everything, as the package installs it
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "installed outside the prefix /usr: $outside"
usr=$root/usr
declare -A same=(
    ["lib/udev/rules.d/70-korvana.rules"]="packaging/70-korvana.rules"
    ["share/bash-completion/completions/korvana-cli"]="packaging/bash-completion/korvana-cli"
    ["share/doc/korvana/README.md"]="README.md"
    ["share/doc/korvana/LICENSE"]="LICENSE"
    ["share/doc/korvana/THIRD_PARTY_NOTICES"]="THIRD_PARTY_NOTICES"
    ["share/doc/korvana/copyright"]="packaging/debian/copyright"
    ["share/doc/korvana/docs/manifest.md"]="docs/manifest.md"
)
for dest in "${!same[@]}"; do
    [ -f "$usr/$dest" ] || fail "$dest was not installed"
    cmp -s "$usr/$dest" "$src/${same[$dest]}" || fail "$dest differs from ${same[$dest]}"
done
declare -A packed=(
    ["share/man/man1/korvana-cli.1.gz"]="docs/man/korvana-cli.1"
    ["share/man/man1/korvana.1.gz"]="docs/man/korvana.1"
    ["share/doc/korvana/changelog.gz"]="packaging/debian/changelog"
)
for dest in "${!packed[@]}"; do
    [ -f "$usr/$dest" ] || fail "$dest was not installed"
    gzip -dc "$usr/$dest" | cmp -s - "$src/${packed[$dest]}" || fail "$dest does not unpack to ${packed[$dest]}"
    # No name and no time stamp in the gzip header: the same tree packs the same.
    [ "$(od -An -tx1 -j3 -N5 "$usr/$dest" | tr -d ' ')" = 0000000000 ] ||
        fail "$dest carries a name or a time stamp"
done
for program in korvana korvana-cli; do
    [ -x "$usr/bin/$program" ] || fail "bin/$program was not installed"
done
grep -q 'TAG+="uaccess"' "$usr/lib/udev/rules.d/70-korvana.rules" || fail "the udev rule grants no uaccess"

# One version: the project's, in both programs, the changelog and the AppStream data.
version=$("$usr/bin/korvana-cli" --version | sed -n 's/^korvana-cli \([^ ]*\) (tool version .*/\1/p')
[ -n "$version" ] || fail "korvana-cli --version prints no version: $("$usr/bin/korvana-cli" --version)"
[ "$("$usr/bin/korvana" --version | cut -d' ' -f2)" = "$version" ] ||
    fail "korvana --version does not print $version: $("$usr/bin/korvana" --version)"
grep -q "^CMAKE_PROJECT_VERSION:STATIC=$version\$" "$build/CMakeCache.txt" ||
    fail "the programs print $version, the project is $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
changelog=$(gzip -dc "$usr/share/doc/korvana/changelog.gz" | sed -n '1s/^korvana (\([^)]*\)).*/\1/p')
[ "$changelog" = "$version" ] || fail "the changelog's newest entry is $changelog, the programs print $version"
release=$(grep -o '<release version="[^"]*"' "$usr/share/metainfo/$id.metainfo.xml" | head -n 1 | cut -d'"' -f2)
[ "$release" = "$version" ] || fail "the AppStream data's newest release is $release, the programs print $version"
echo "installed $(cd "$root" && find . -type f | wc -l) files in all, version $version"
