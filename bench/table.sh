#!/bin/sh
# Prints the ratio rows of `make bench` (path, ratio, goal, verdict, baseline; one a line,
# tab-separated: bench/README.md) as one aligned table, read from the files named or from
# the standard input; says how many paths fall short of their goal.
for f in "$@"; do [ -f "$f" ] || { echo "no ratios in $f"; exit 0; }; done
awk -F '\t' '
  NF >= 4 { n++; for (i = 1; i <= 5; i++) { cell[n, i] = $i; if (length($i) > w[i]) w[i] = length($i) }
            if ($4 != "ok") short++ }
  END {
    if (!n) exit
    split("path ratio goal verdict baseline", head, " ")
    for (i = 1; i <= 5; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    for (i = 1; i <= 5; i++) printf "%-*s%s", w[i], head[i], (i < 5 ? "  " : "\n")
    for (r = 1; r <= n; r++) for (i = 1; i <= 5; i++) printf "%-*s%s", w[i], cell[r, i], (i < 5 ? "  " : "\n")
    if (short) printf "\n%d of %d paths short of their goal (SHORT or FAILED above)\n", short, n
    else printf "\nall %d paths within their goal\n", n
  }' "$@"
