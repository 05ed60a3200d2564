#!/usr/bin/env bash
# Builds tolvar_restore and runs every test.
#
# Installs the Debian packages it needs when they are missing and, unless it
# only builds, makes the name localhost resolve to 127.0.0.1 where it does
# not (a line added to /etc/hosts, said in one line), as root or through
# sudo. Configures the build directory (RelWithDebInfo), builds with all
# cores and runs CTest. Exits non-zero on any failure.
#
# Environment:
#   TOLVAR_BUILD_DIR   build directory, relative to the source tree (default: build)
#   TOLVAR_CMAKE_ARGS  extra arguments for the configure step
#   TOLVAR_CTEST_ARGS  extra arguments for ctest (e.g. "-L threaded")
#   TOLVAR_BUILD_ONLY  when 1, build only the program and run no tests
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

packages=(cmake g++ pkg-config libssl-dev libzstd-dev liblz4-dev libgtest-dev libgmock-dev
          openssl zstd lz4 util-linux e2fsprogs)

. scripts/packages.sh
tolvar_install_missing test.sh "${packages[@]}"
if [[ ${TOLVAR_BUILD_ONLY:-0} != 1 ]]; then
    tolvar_ensure_localhost test.sh
fi

build_dir=${TOLVAR_BUILD_DIR:-build}
read -r -a cmake_args <<<"${TOLVAR_CMAKE_ARGS:-}"
read -r -a ctest_args <<<"${TOLVAR_CTEST_ARGS:-}"
jobs=$(nproc)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}"
if [[ ${TOLVAR_BUILD_ONLY:-0} == 1 ]]; then
    cmake --build "$build_dir" -j"$jobs" --target tolvar_restore
    exit 0
fi
cmake --build "$build_dir" -j"$jobs"
cd "$build_dir"
ctest --output-on-failure -j"$jobs" "${ctest_args[@]}"
