#!/usr/bin/env bash
# Checks the install rule with a staged install: builds tolvar_restore
# (scripts/test.sh's package check and build step, without the tests),
# installs it with DESTDIR into <build>/staged, and fails unless the staged
# tree holds exactly bin/tolvar_restore under the install prefix and that
# program answers --version as the built one does.
#
# Environment:
#   TOLVAR_BUILD_DIR  build directory, relative to the source tree (default: build)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${TOLVAR_BUILD_DIR:-build}
TOLVAR_BUILD_DIR=$build TOLVAR_BUILD_ONLY=1 bash scripts/test.sh

stage=$PWD/$build/staged
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build"

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
bindir=$(sed -n 's/^CMAKE_INSTALL_BINDIR:PATH=//p' "$build/CMakeCache.txt")
want=${prefix%/}/${bindir:-bin}/tolvar_restore
got=$(cd "$stage" && find . -type f -o -type l | sed 's|^\.||')
if [[ $got != "$want" ]]; then
    echo "check-install.sh: the staged install holds" >&2
    echo "${got:-(nothing)}" >&2
    echo "check-install.sh: expected $want alone" >&2
    exit 1
fi

expected=$("$build/tolvar_restore" --version)
answer=$("$stage$want" --version) || {
    echo "check-install.sh: $stage$want --version failed" >&2
    exit 1
}
if [[ $answer != "$expected" || -z $answer ]]; then
    echo "check-install.sh: $stage$want --version printed '$answer', expected '$expected'" >&2
    exit 1
fi
echo "check-install.sh: $want installs and answers '$answer'"
