# Sourced by the scripts that build or run the program: installs the Debian
# packages given as arguments that are not installed yet (as root, or through
# sudo). The caller's name prefixes its messages.

tolvar_installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}

tolvar_install_missing() {
    local who=$1 missing=() p
    shift
    for p in "$@"; do
        tolvar_installed "$p" || missing+=("$p")
    done
    ((${#missing[@]} == 0)) && return 0
    local as_root=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "$who: missing packages: ${missing[*]}; run as root to install them" >&2
            exit 1
        fi
        as_root=(sudo)
    fi
    echo "$who: installing ${missing[*]}"
    "${as_root[@]}" apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}
