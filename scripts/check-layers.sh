#!/usr/bin/env bash
# Checks that every include in the source folders points down the layers:
#
#   restore/  ->  net/  ->  backup/  ->  common/ + platform/
#
# A file may include headers of its own layer and of the layers below it.
# common/ and platform/ are one layer (one library); inside it, platform/
# takes from common/ only common/status.h. A folder's internal headers
# (*_int.h, each saying in its first line who may include it) are included
# only inside that folder. An include must name its folder ("backup/meta.h"),
# and a source file never includes from tests/ or bench/; tests/ and bench/
# may include anything and are not checked.
#
#   bash scripts/check-layers.sh           # exit 0, or 1 after printing each
#                                          # offending include
#   bash scripts/check-layers.sh --graph   # the include graph by folder:
#                                          # "from -> to  (n includes)"
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

folders=(common platform backup net restore)

mode=check
if [[ ${1:-} == --graph ]]; then
    mode=graph
elif [[ $# -gt 0 ]]; then
    echo "usage: check-layers.sh [--graph]" >&2
    exit 2
fi

# Every quoted include as "file<TAB>line<TAB>included path".
includes() {
    find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
        xargs -0 awk '
            match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
                s = substr($0, RSTART, RLENGTH)
                sub(/^[^"]*"/, "", s)
                sub(/"$/, "", s)
                print FILENAME "\t" FNR "\t" s
            }'
}

if [[ $mode == graph ]]; then
    includes | awk -F'\t' '
        {
            from = $1; sub(/\/.*/, "", from)
            to = $3
            if (to ~ /\//) sub(/\/.*/, "", to); else to = from
            n[from " -> " to]++
        }
        END { for (e in n) printf "%-22s (%d includes)\n", e, n[e] }' | sort
    exit 0
fi

includes | awk -F'\t' '
    BEGIN {
        rank["common"] = 0; rank["platform"] = 0
        rank["backup"] = 1; rank["net"] = 2; rank["restore"] = 3
    }
    {
        from = $1; sub(/\/.*/, "", from)
        to = $3; sub(/\/.*/, "", to)
        why = ""
        if ($3 !~ /\// || !(to in rank))
            why = "not a header of a layer folder"
        else if (rank[to] > rank[from])
            why = from "/ may not include " to "/"
        else if (from == "platform" && to == "common" && $3 != "common/status.h")
            why = "platform/ takes only common/status.h from common/"
        else if ($3 ~ /_int\.h$/ && to != from)
            why = "an internal header of " to "/"
        if (why != "") {
            printf "%s:%s: #include \"%s\": %s\n", $1, $2, $3, why
            bad = 1
        }
    }
    END { exit bad }' && exit 0

echo "check-layers.sh: includes break the layer rules (see above)" >&2
exit 1
