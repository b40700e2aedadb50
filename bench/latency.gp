# SPDX-License-Identifier: MIT
# Warm-call latency distributions (CDF, log-scale time) per kind: the curl transport, the
# stock Qt transport and the floor client, from the sample files of bench_calls.
#   gnuplot -e "dir='RESULTS_DIR'; out='latency.png'" bench/latency.gp
set terminal pngcairo size 1400,1000 font ",11"
set output out
set multiplot layout 2,2 title "Warm-call latency: share of calls at or below a time"
set logscale x
set xlabel "latency (ms)"
set ylabel "share of calls"
set yrange [0:1]
set grid
set key center center

sample(transport, client, kind) = sprintf("%s/samples-%s-%s-%s.txt", dir, transport, client, kind)
present(f) = int(system(sprintf("test -s '%s' && echo 1 || echo 0", f)))
# One CDF curve: each sample adds 1/n.
curve(f, title, style) = (stats_n = int(system(sprintf("wc -l < '%s'", f))), \
    sprintf("'%s' using ($1/1000):(1.0/%d) smooth cumulative with lines lw 2 %s title '%s'", f, stats_n, style, title))

do for [kind in "legacy-https legacy-http compare live"] {
    set title kind
    fc = sample("curl", "library", kind)
    fq = sample("qt", "library", kind)
    ff = sample("curl", "floor", kind)
    if (!present(ff)) { ff = sample("qt", "floor", kind) }
    cmd = ""
    if (present(fc)) { cmd = cmd . ", " . curve(fc, "curl transport (default manager)", "lc 1") }
    if (present(fq)) { cmd = cmd . ", " . curve(fq, "stock Qt transport", "lc 2") }
    if (present(ff)) { cmd = cmd . ", " . curve(ff, "floor (kept-alive httplib client)", "lc 3 dt 2") }
    if (strlen(cmd) > 0) { eval "plot " . cmd[3:] }
}
unset multiplot
