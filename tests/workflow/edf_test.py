"""The workflow over databases of EDF files, as the public sleep databases hold them: a
polysomnography file (EDF+D, with a gap) and an annotation-only hypnogram, listed in RECORDS or
found without one. The polysomnography's powers fall at their true times; the hypnogram is a row
that has no signal to analyse.

usage: edf_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import csv
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = LEADSCAN = LEADEXPORT = TRENDSTRIP = None


def field(text, width):
    return str(text).ljust(width)[:width].encode("latin-1")


def writeedf(path, reserved, duration, signals, records):
    """signals: (label, units, physmin, physmax, digmin, digmax, samples per record); records:
    the bytes of each data record."""
    ns = len(signals)
    header = (field("0", 8) + field("X", 80) + field("Startdate 01-JAN-2001 X X X", 80)
              + field("01.01.01", 8) + field("23.00.00", 8) + field(256 * (ns + 1), 8)
              + field(reserved, 44) + field(len(records), 8) + field(duration, 8) + field(ns, 4))
    for index, width in [(0, 16), (None, 80), (1, 8), (2, 8), (3, 8), (4, 8), (5, 8), (None, 80),
                         (6, 8), (None, 32)]:
        for signal in signals:
            header += field("" if index is None else signal[index], width)
    with open(path, "wb") as out:
        out.write(header + b"".join(records))


def timekeeping(onset, size, text=b""):
    return (b"+" + onset.encode() + b"\x14\x14" + text + b"\x00").ljust(size, b"\x00")


def makedatabase(db, recordsfile):
    # Thirty one-second records, a gap of thirty seconds, thirty more: an ECG at 100 Hz.
    signals = [("ECG", "mV", "-5", "5", "-2048", "2047", "100"),
               ("EDF Annotations", "", "-1", "1", "-32768", "32767", "20")]
    records = []
    for second in list(range(30)) + list(range(60, 90)):
        samples = b"".join(
            int(((second * 100 + k) * 37) % 801 - 400).to_bytes(2, "little", signed=True)
            for k in range(100))
        records.append(samples + timekeeping(str(second), 40))
    writeedf(os.path.join(db, "SC1-PSG.edf"), "EDF+D", "1", signals, records)
    # The hypnogram: annotations alone, in one data record that states no duration.
    writeedf(os.path.join(db, "SC1-Hypnogram.edf"), "EDF+C", "0",
             [("EDF Annotations", "", "-1", "1", "-32768", "32767", "64")],
             [timekeeping("0", 128, b"+0\x1530\x14Sleep stage W\x14")])
    if recordsfile:
        with open(os.path.join(db, "RECORDS"), "w") as listing:
            listing.write("SC1-PSG.edf\nSC1-Hypnogram.edf\n")


def runworkflow(db, out):
    command = ["snakemake", "--snakefile", os.path.join(SOURCE, "workflow", "Snakefile"),
               "--directory", out, "--cores", "2", "--keep-going", "--config", f"db={db}",
               "seconds=10", f"leadscan={LEADSCAN}", f"leadexport={LEADEXPORT}",
               f"trendstrip={TRENDSTRIP}"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"snakemake status {done.returncode}:\n{done.stdout}\n{done.stderr}")


def readcsv(path):
    with open(path, newline="") as table:
        return list(csv.reader(table))


class EdfDatabase(unittest.TestCase):
    def check(self, recordsfile):
        with tempfile.TemporaryDirectory(prefix="workflow-edf-") as scratch:
            db, out = os.path.join(scratch, "db"), os.path.join(scratch, "out")
            os.mkdir(db)
            makedatabase(db, recordsfile)
            runworkflow(db, out)
            records = {row[0]: row[1:] for row in readcsv(os.path.join(out, "records.csv"))[1:]}
            powers = readcsv(os.path.join(out, "powers.csv"))[1:]
        self.assertEqual(set(records), {"SC1-PSG.edf", "SC1-Hypnogram.edf"})
        self.assertEqual(records["SC1-PSG.edf"][:2], ["ok", ""])
        self.assertEqual(records["SC1-PSG.edf"][2:], ["100", "1"])
        self.assertEqual(records["SC1-Hypnogram.edf"][:2], ["ok", "no ECG or blood-pressure signal"])
        # Intervals of ten seconds every five, in each run on its own: the second run starts
        # sixty seconds in, where its data records lie.
        times = [row[4] for row in powers if row[0] == "SC1-PSG.edf"]
        self.assertEqual(times, ["0", "5", "10", "15", "20", "60", "65", "70", "75", "80"])
        self.assertTrue(all(row[0] == "SC1-PSG.edf" for row in powers))

    def test_listed_in_records(self):
        self.check(recordsfile=True)

    def test_found_without_records(self):
        self.check(recordsfile=False)


if __name__ == "__main__":
    SOURCE, LEADSCAN, LEADEXPORT, TRENDSTRIP = (os.path.abspath(path) for path in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
