# Sourced by the scripts that build or run the program: installs the Debian
# packages given as arguments that are not installed yet, and makes the name
# localhost resolve where the tests need it (as root, or through sudo). The
# caller's name prefixes its messages.

tolvar_installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

# Sets the array as_root to what runs a command as root (nothing when we are
# root, else sudo); without sudo, exits after printing "<who>: <message>".
tolvar_as_root() {
    local who=$1 message=$2
    as_root=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "$who: $message" >&2
            exit 1
        fi
        as_root=(sudo)
    fi
}

tolvar_install_missing() {
    local who=$1 missing=() p as_root
    shift
    for p in "$@"; do
        tolvar_installed "$p" || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    tolvar_as_root "$who" "missing packages: ${missing[*]}; run as root to install them"
    echo "$who: installing ${missing[*]}"
    "${as_root[@]}" apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# The tests reach their servers on the loopback address as "localhost", the
# name their certificates carry. A system without that name in /etc/hosts (a
# bare root filesystem made by debootstrap has no /etc/hosts at all) gets the
# line every installed system has.
tolvar_ensure_localhost() {
    local who=$1 as_root
    getent ahostsv4 localhost >/dev/null 2>&1 && return 0
    tolvar_as_root "$who" "localhost does not resolve; run as root to add it to /etc/hosts"
    echo "$who: localhost does not resolve; adding '127.0.0.1 localhost' to /etc/hosts"
    echo "127.0.0.1 localhost" | "${as_root[@]}" tee -a /etc/hosts >/dev/null
}
