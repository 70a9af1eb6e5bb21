"""Plots one record's interval powers against time with gnuplot: one panel and line per
analysed signal, each interval at its middle, and a blank where the record has a gap (between
runs of valid samples, a line is not drawn across).

Record names, descriptions and units come from the database, and gnuplot expands backquotes,
`@` macros and `$` inside its string literals. So no outside text is ever written into the script
as it is: it becomes a string expression of plain single-quoted pieces and character codes
(`'ECG '.sprintf('%c',96)`), which gnuplot evaluates as data.
"""

import os
import subprocess
import tempfile

import outfiles

# Characters that mean nothing to gnuplot inside a single-quoted string; every other one is
# given by its code.
SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;()/_+-=")
# Longer text is cut, as messages cut it.
SHOWN = 200


def shown(text):
    """Text as it is shown: control, invisible and undecodable characters written as \\xHH
    (their bytes), \\n, \\r or \\t, so that nothing moves or hides the rest; at most about
    SHOWN characters, then `...`."""
    out = []
    for character in text[:SHOWN]:
        if character.isprintable():
            out.append(character)
        elif character in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[character])
        else:
            raw = character.encode("utf-8", "surrogateescape")
            out.append("".join(f"\\x{byte:02x}" for byte in raw))
    return "".join(out) + ("..." if len(text) > SHOWN else "")


def literal(text):
    """A gnuplot string expression whose value is text's bytes, made of single-quoted runs of
    SAFE characters and sprintf('%c', code) for each other byte."""
    pieces = []
    run = ""
    for character in text:
        if character in SAFE:
            run += character
            continue
        if run:
            pieces.append(f"'{run}'")
            run = ""
        for byte in character.encode("utf-8", "surrogateescape"):
            pieces.append(f"sprintf('%c',{byte})")
    if run or not pieces:
        pieces.append(f"'{run}'")
    return ".".join(pieces)


def script(record, status, rows, units, outputpath, terminal="png"):
    signals = {}
    for _, signal, kind, description, start, seconds, power in rows:
        signals.setdefault((int(signal), kind, description), []).append(
            (float(start), float(seconds), power)
        )
    size = f"900,{max(300, 250 * len(signals))}"
    lines = [
        f"set terminal {terminal} size {size} noenhanced",
        f"set output {literal(outputpath)}",
    ]
    if not signals:
        lines += [
            f"set title {literal(shown(record) + ': ' + shown(status or 'no interval to plot'))}",
            "unset border; unset tics; unset key; set xrange [0:1]; set yrange [0:1]",
            "plot 2 notitle",
        ]
        return "\n".join(lines) + "\n"
    lines += [
        f"set multiplot layout {len(signals)},1 title {literal(shown(record))}",
        f"set xrange [0:{max(float(r[4]) + float(r[5]) for r in rows)}]",
        "set grid",
        "set yrange [0:*]",
        "set xlabel 'time (s), middle of each interval'",
    ]
    for (signal, kind, description), intervals in sorted(signals.items()):
        unit = units.get(signal, "")
        label = f"mean power ({shown(unit)}^2)" if unit else "mean power"
        lines.append(f"set ylabel {literal(label)}")
        data = []
        previous = None
        for start, seconds, power in intervals:
            # Intervals overlap by half: a larger step means a gap, which a blank line leaves
            # undrawn.
            if previous is not None and start - previous > seconds / 2 * 1.001:
                data.append("")
            # The power as trendstrip printed it: a number, inf or nan, never other text.
            data.append(f"{start + seconds / 2} {float(power)!r}")
            previous = start
        title = f"signal {signal} ({kind}): {shown(description)}"
        lines += [
            f"$signal{signal} << EOD",
            *data,
            "EOD",
            f"set title {literal(title)}",
            f"plot $signal{signal} using 1:2 with linespoints pointtype 7 pointsize 0.4 notitle",
        ]
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def complete(png):
    """Whether png holds a whole PNG: its signature, and its closing chunk at its end (a full
    disk cuts a picture short, or leaves it empty, while gnuplot ends with status 0)."""
    return png.startswith(b"\x89PNG\r\n\x1a\n") and png.endswith(b"IEND\xaeB`\x82")


def plot(record, status, rows, units, pngpath):
    """Draws the power rows of one record (as analyse writes them), with the units of each
    signal by its number, into pngpath, whole or not at all. Returns None, or why it could not
    be drawn or written (in one line). gnuplot draws into a private folder, where nothing in OUT
    can redirect what it writes; the picture, once checked, is written in OUT by outfiles."""
    rows = [[str(field) for field in row] for row in rows]
    # gnuplot reads a script file in a third less time than the same script on its input.
    with tempfile.TemporaryDirectory(prefix="trends-plot-") as folder:
        scriptpath = os.path.join(folder, "plot.gp")
        drawn = os.path.join(folder, "plot.png")
        with open(scriptpath, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(script(record, status, rows, units, drawn))
        done = subprocess.run(["gnuplot", scriptpath], capture_output=True)
        said = [line.strip() for line in done.stderr.decode("utf-8", "replace").splitlines()]
        # gnuplot points at the script line above its message; the message is the last line.
        why = next((line for line in reversed(said) if line and line != "^"), "")
        why = why.removeprefix(f'"{scriptpath}" ').strip()
        if done.returncode != 0:
            return "gnuplot: " + shown(why or f"status {done.returncode}")
        try:
            with open(drawn, "rb") as source:
                png = source.read()
        except OSError as error:
            png = b""
            why = why or error.strerror
        if not complete(png):
            return "gnuplot: " + shown(why or f"an incomplete picture ({len(png)} bytes)")
    try:
        outfiles.writewhole(pngpath, png)
    except outfiles.Refused as refused:
        return shown(str(refused))
    except OSError as error:
        return shown(f"{error.filename or pngpath}: {error.strerror or error}")
    return None
