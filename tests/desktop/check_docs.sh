#!/usr/bin/env bash
# The man pages and the bash completion against the built korvana-cli: every
# command and every option its --help lists (testing options aside) is in
# korvana-cli(1) and in the completion; both man pages have EXAMPLES and EXIT
# STATUS and format without a groff warning; where bash-completion is
# installed, the completion completes commands, subcommands and values.
# Usage: check_docs.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=${1:?usage: check_docs.sh BUILD_DIR SOURCE_DIR}
src=${2:?usage: check_docs.sh BUILD_DIR SOURCE_DIR}
cli=$build/korvana-cli
man=$src/docs/man/korvana-cli.1
completion=$src/packaging/bash-completion/korvana-cli
errors=0
fail() {
    echo "FAIL: $*" >&2
    errors=$((errors + 1))
}

# The man page's text with roff's escaped minus signs as plain ones.
man_text=$(sed 's/\\-/-/g' "$man")

# Long options of one "Options:" group of a CLI11 help text (not "Testing:").
options_of() {
    "$cli" "$@" --help | awk '
        /^[A-Za-z].*:$/ { group = $0; next }
        group == "Options:" && /^  -/ {
            # The names are the first word ("-y,--yes"); the description may
            # mention other options.
            n = split($1, names, ",")
            for (j = 1; j <= n; j++)
                if (names[j] ~ /^--[a-z]/ && names[j] != "--help") print names[j]
        }' | sort -u
}
commands_of() {
    "$cli" "$@" --help | awk '/^Subcommands:$/ { on = 1; next } on && /^  [a-z]/ { print $1 } on && /^$/ { on = 0 }'
}

# The top-level commands the completion offers.
completion_commands=$(sed -n '/local commands="/,/"$/p' "$completion" | tr -d '"' | sed 's/local commands=//')

check_command() { # check_command [COMMAND [SUBCOMMAND]]
    local where=${*:-the global options} opt sub
    for opt in $(options_of "$@"); do
        grep -qe "$opt\\b" <<<"$man_text" || fail "$opt ($where) is not in docs/man/korvana-cli.1"
        grep -qe "$opt\\b" "$completion" || fail "$opt ($where) is not in the bash completion"
    done
    for sub in $(commands_of "$@"); do
        grep -qE "^\.(B|BI|BR|TP)? ?.*\b$sub\b" <<<"$man_text" ||
            fail "command '$* $sub' is not in docs/man/korvana-cli.1"
        if [ $# -eq 0 ]; then
            grep -qw -e "$sub" <<<"$completion_commands" || fail "command '$sub' is not in the bash completion"
        else
            grep -qw -e "$sub" "$completion" || fail "command '$* $sub' is not in the bash completion"
        fi
        check_command "$@" "$sub"
    done
}
check_command
# The version line names the version (the package's, from the project).
"$cli" --version | grep -Eq '^korvana-cli [0-9]+\.[0-9]+\.[0-9]+ \(tool version [0-9]+, client [A-Za-z]+\)$' ||
    fail "korvana-cli --version prints '$("$cli" --version)'"

for page in "$src"/docs/man/*.1; do
    name=${page##*/}
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$name has no $section section"
    done
    if command -v groff >/dev/null; then
        warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1 || true)
        [ -z "$warnings" ] || fail "groff warns on $name: $warnings"
    fi
done

bash -n "$completion" || fail "the bash completion does not parse"
if [ -f /usr/share/bash-completion/bash_completion ]; then
    # completes LINE: the words bash would offer after LINE (the last word is completed).
    completes() {
        bash -c '
            source /usr/share/bash-completion/bash_completion
            source "$1"
            COMP_LINE=$2
            read -ra COMP_WORDS <<<"$2"
            [[ $2 == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_POINT=${#COMP_LINE}
            _korvana_cli korvana-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "
        ' _ "$completion" "$1"
    }
    declare -A cases=(
        ["korvana-cli up"]="update "
        ["korvana-cli package "]="build info sample "
        ["korvana-cli settings s"]="save set show "
        ["korvana-cli --sim-profile new"]="new-502 new-legacy "
        ["korvana-cli --simulate update --pl"]="--plan "
        ["korvana-cli -v info --"]="--help --json "
        ["korvana-cli --replay run.jsonl.gz i"]="info "
    )
    for line in "${!cases[@]}"; do
        got=$(completes "$line")
        [ "$got" = "${cases[$line]}" ] || fail "completing '$line' gives '$got', not '${cases[$line]}'"
    done
else
    echo "note: bash-completion is not installed, completions not tried"
fi

[ $errors -eq 0 ] || exit 1
echo "man pages and completion cover $(options_of | wc -l) global options and every command"
