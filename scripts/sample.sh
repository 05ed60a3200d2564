#!/usr/bin/env bash
# Builds tolvar_restore (scripts/test.sh's package check and build step,
# without the tests) and runs it: for now it shows the help text.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

TOLVAR_BUILD_DIR=build TOLVAR_BUILD_ONLY=1 bash scripts/test.sh
build/tolvar_restore --help
