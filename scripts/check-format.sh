#!/usr/bin/env bash
# Checks that every tracked C++ file (*.cpp, *.h) is formatted as .clang-format
# says: runs clang-format --dry-run -Werror over them and fails, listing each
# place clang-format would change, when any file differs. Changes nothing.
#
# Installs Debian's clang-format package when it is missing (as root, or
# through sudo). To reformat a file: clang-format -i <file>.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

. scripts/packages.sh
tolvar_install_missing check-format.sh clang-format

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if ((${#files[@]} == 0)); then
    echo "check-format.sh: no C++ files tracked" >&2
    exit 1
fi

if ! clang-format --style=file --dry-run -Werror "${files[@]}"; then
    echo "check-format.sh: files above differ from .clang-format" >&2
    exit 1
fi
echo "check-format.sh: ${#files[@]} files formatted"
