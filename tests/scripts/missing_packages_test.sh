#!/usr/bin/env bash
# scripts/setup installs what missing_packages names, so it must name every package that dpkg
# does not have installed and none that it does, also under set -euo pipefail, where a failing
# dpkg-query inside it once ended the function before it printed anything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

failures=0
expect_missing() {
    local expected="$1"; shift
    # Read as scripts/setup reads it.
    local names got
    mapfile -t names < <(missing_packages "$@")
    got="${names[*]}"
    if [[ "$got" != "$expected" ]]; then
        printf 'missing_packages %s\n  gave:     "%s"\n  expected: "%s"\n' "$*" "$got" "$expected" >&2
        failures=$((failures + 1))
    fi
}

# bash and dpkg are essential packages: installed on every Debian system.
absent=tavrel-no-such-package
expect_missing "" bash dpkg
expect_missing "$absent" "$absent"
expect_missing "$absent" bash "$absent" dpkg
expect_missing "$absent $absent-2" "$absent" bash "$absent-2"
expect_missing ""

(( failures == 0 )) && echo "missing_packages: all cases passed"
(( failures == 0 ))
