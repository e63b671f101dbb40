# Throughput against payload size at maximal load, relay against baseline,
# one colour per pair count. Called by ./scripts/bench.sh as
#   gnuplot -e "datafile='…'; outfile='…'; pairlist='1 100 10000'" bench/throughput.gp
set terminal pngcairo size 1400,560 font ",11"
set output outfile
set multiplot layout 1,2 title "velto-relay vs baseline forwarder, maximal load (solid: relay, dashed: baseline)"
set key top left
set grid
set xlabel "payload size (bytes)"
set xtics (64, 512, 1200)
set xrange [0:1300]
set yrange [0:*]
n = words(pairlist)
set ylabel "delivered datagrams / s (thousands)"
plot for [i=1:n] datafile index (i-1) using 1:($3/1000) with linespoints lw 2 pt 7 lc i title sprintf("relay, %s pairs", word(pairlist, i)), \
     for [i=1:n] datafile index (i-1) using 1:($2/1000) with linespoints lw 2 dt 2 pt 6 lc i title sprintf("baseline, %s pairs", word(pairlist, i))
set ylabel "delivered payload Mbit/s"
plot for [i=1:n] datafile index (i-1) using 1:5 with linespoints lw 2 pt 7 lc i title sprintf("relay, %s pairs", word(pairlist, i)), \
     for [i=1:n] datafile index (i-1) using 1:4 with linespoints lw 2 dt 2 pt 6 lc i title sprintf("baseline, %s pairs", word(pairlist, i))
unset multiplot
