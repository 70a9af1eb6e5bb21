#!/usr/bin/env bash
# The whole analysis on the example record, as a user runs it: leadscan reads the record and
# writes the channel information file; leadexport writes the ECG's samples as text into a pipe;
# trendstrip reads them from it (-) and takes the sampling frequency and the sample count from the channel information
# file, and writes the power of 10-second intervals of the ECG.
#
# usage: examples/runexample.sh builddirectory   (from the top of the project)
set -euo pipefail
build=$1
out=$build/example
mkdir -p "$out"
programs=$(cd "$build" && pwd)

echo "\$ leadscan examples/example $out/"
"$programs/leadscan/leadscan" examples/example "$out/"
echo
echo "\$ cat $out/channelsinform.txt"
cat "$out/channelsinform.txt"

samplingfreq=$(awk '$1 == "samplingfreq" { print $2; exit }' "$out/channelsinform.txt")
numsamples=$(awk '$1 == "signalnumsamples" { print $2; exit }' "$out/channelsinform.txt")
ecg=$(awk '$2 == "ECG" { print $1; exit }' "$out/channelsinform.txt")
echo
echo "\$ leadexport --count 3 examples/example $ecg   (the ECG in mV, one sample per line)"
"$programs/leadexport/leadexport" --count 3 examples/example "$ecg"
echo
seconds=10
echo "\$ leadexport examples/example $ecg | (cd $out && trendstrip - $samplingfreq $seconds $numsamples)"
"$programs/leadexport/leadexport" examples/example "$ecg" |
  (cd "$out" && "$programs/trendstrip/trendstrip" - "$samplingfreq" "$seconds" "$numsamples")
echo
echo "\$ cat $out/powersignalnobase.txt   (mean power in mV^2 of each 10 s interval, every 5 s)"
cat "$out/powersignalnobase.txt"

echo
echo "\$ leadexport --annotations atr --count 1000 examples/example   (the beat labels of the first 4 s)"
"$programs/leadexport/leadexport" --annotations atr --count 1000 examples/example

echo
if command -v gnuplot >/dev/null 2>&1; then
  # Interval k covers samples k*H to k*H+L-1 (L samples, H = L/2): it is plotted at its middle.
  length=$((samplingfreq * seconds))
  hop=$((length / 2))
  gnuplot -e "set terminal png size 900,500; set output '$out/power.png';
    set xlabel 'time (s), middle of each $seconds s interval'; set ylabel 'mean power (mV^2)';
    set grid; set yrange [0:*]; set key bottom right;
    plot '$out/powersignalnobase.txt' using ((\$0 * $hop + $length / 2.0) / $samplingfreq):1 \
      with linespoints linewidth 2 title 'ECG without its baseline'"
  echo "The interval powers over time: $out/power.png"
else
  echo "For a plot of the interval powers ($out/power.png), install gnuplot" \
       "(apt-get install gnuplot-nox) and run make example again."
fi
