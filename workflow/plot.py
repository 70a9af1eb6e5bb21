"""Plots one record's interval powers against time with gnuplot: one panel and line per
analysed signal, each interval at its middle, and a blank where the record has a gap (between
runs of valid samples, a line is not drawn across).
"""

import os
import subprocess
import tempfile


def quoted(text):
    """A gnuplot string literal: double quotes, with its own escapes."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def script(record, status, rows, units, pngpath):
    signals = {}
    for _, signal, kind, description, start, seconds, power in rows:
        signals.setdefault((int(signal), kind, description), []).append(
            (float(start), float(seconds), power)
        )
    lines = [
        f"set terminal png size 900,{max(300, 250 * len(signals))} noenhanced",
        f"set output {quoted(pngpath)}",
    ]
    if not signals:
        lines += [
            f"set title {quoted(record + ': ' + (status or 'no interval to plot'))}",
            "unset border; unset tics; unset key; set xrange [0:1]; set yrange [0:1]",
            "plot 2 notitle",
        ]
        return "\n".join(lines) + "\n"
    lines += [
        f"set multiplot layout {len(signals)},1 title {quoted(record)}",
        f"set xrange [0:{max(float(r[4]) + float(r[5]) for r in rows)}]",
        "set grid",
        "set yrange [0:*]",
        "set xlabel 'time (s), middle of each interval'",
    ]
    for (signal, kind, description), intervals in sorted(signals.items()):
        unit = units.get(signal, "")
        lines.append(f"set ylabel {quoted(f'mean power ({unit}^2)' if unit else 'mean power')}")
        data = []
        previous = None
        for start, seconds, power in intervals:
            # Intervals overlap by half: a larger step means a gap, which a blank line leaves
            # undrawn.
            if previous is not None and start - previous > seconds / 2 * 1.001:
                data.append("")
            data.append(f"{start + seconds / 2} {power}")
            previous = start
        title = f"signal {signal} ({kind}): {description}"
        lines += [
            f"$signal{signal} << EOD",
            *data,
            "EOD",
            f"set title {quoted(title)}",
            f"plot $signal{signal} using 1:2 with linespoints pointtype 7 pointsize 0.4 notitle",
        ]
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def plot(record, status, rows, units, pngpath):
    """Draws the power rows of one record (as analyse writes them), with the units of each
    signal by its number, into pngpath, whole or not at all."""
    os.makedirs(os.path.dirname(pngpath) or ".", exist_ok=True)
    partial = pngpath + ".partial.png"
    rows = [[str(field) for field in row] for row in rows]
    # gnuplot reads a script file in a third less time than the same script on its input.
    with tempfile.TemporaryDirectory(prefix="trends-plot-") as folder:
        scriptpath = os.path.join(folder, "plot.gp")
        with open(scriptpath, "w", encoding="utf-8") as out:
            out.write(script(record, status, rows, units, partial))
        subprocess.run(["gnuplot", scriptpath], check=True)
    os.replace(partial, pngpath)
