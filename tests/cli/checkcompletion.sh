#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion against the built programs: commands, a command's own options, the
# command found behind an option's value, file names for a file option, the alias.
# Usage: checkcompletion.sh COMPLETION_SCRIPT PROGRAM_DIR
set -u
source "$1"
PATH="$2:$PATH"
failed=0
expect() {
    local want=$1; shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vaviradur
    local got
    got=$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " ")
    got=${got% }
    if [[ $got != "$want" ]]; then
        echo "completing [$*]: got [$got], want [$want]"
        failed=1
    fi
}
expect "compare config" vaviradur co
expect "compare" vaviradur --cloud-host x.example:1 com
expect "--tc3 --timeout-ms" vaviradur compare --t
expect "--body-file" vaviradur legacy --bo
expect "--ca-out" vaviradur emulator --ca-o
expect "--scenario --secret-id --secret-key --secret-key-file" vaviradur-emulator --s
expect "legacy live" vaviradur help l
expect "show" vaviradur config s
cd "$(mktemp -d)" && touch key-one key-two
expect "key-one key-two" vaviradur live --secret-key-file key-
exit $failed
