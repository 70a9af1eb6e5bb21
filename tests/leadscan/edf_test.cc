// leadscan on EDF and BDF files written byte by byte: the report and the channel file as for a
// WFDB record, the start's year, annotation signals, and a refused header. Built with the built-in
// reader only: a system library reads these files its own way.
#include <gtest/gtest.h>

#include <string>

#include "edffile.h"
#include "runleadscan.h"

namespace {

TEST(LeadscanEdf, LengthIsDataRecordsTimesTheWidestOrdinarySignal) {
  ScratchDir dir;
  CraftedEdf edf;
  edf.reserved = "EDF+C";
  edf.records = "3";
  edf.signals = {annotationsignal(400),
                 {"ECG II", "mV", "-5", "5", "-2048", "2047", "200"},
                 {"ABP", "mmHg", "0", "300", "0", "3000", "100"}};
  for (int record = 0; record < 3; ++record) {
    edf.data += timekeeping(std::to_string(record), 400) + std::string(600, '\0');
  }
  dir.write("p.edf", edf.bytes());
  const Outcome run = leadscan(dir, {"p.edf", "out-"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Record p.edf\nStarting time: [04:05:06 01/02/2003]\nSampling frequency: 200 Hz\n"
            "signal 1 is an ECG: ECG II\nsignal 2 is blood pressure: ABP\n");
  EXPECT_EQ(channelfile(dir),
            "samplingfreq 200\n1 ECG\nsignalnumsamples 600\n2 bloodpressure\n"
            "signalnumsamples 600\n");
}

TEST(LeadscanEdf, TwoDigitYearsAndTheEdfPlusYear) {
  const struct {
    std::string date;
    std::string recording;
    std::string reserved;
    std::string start;
  } cases[] = {
      {"01.02.84", "X", "", "[04:05:06 01/02/2084]"},
      {"01.02.85", "X", "", "[04:05:06 01/02/1985]"},
      {"01.02.99", "X", "", "[04:05:06 01/02/1999]"},
      {"01.02.00", "X", "", "[04:05:06 01/02/2000]"},
      {"29.02.00", "X", "", "[04:05:06 29/02/2000]"},
      // EDF+ states the year in full beyond 2084; a file that is no EDF+ is not read for it.
      {"01.02.90", "Startdate 01-FEB-2090 X X X", "EDF+C", "[04:05:06 01/02/2090]"},
      {"01.02.90", "Startdate 01-FEB-2090 X X X", "", "[04:05:06 01/02/1990]"},
      {"01.02.03", "Startdate X X X X", "EDF+C", "[04:05:06 01/02/2003]"},
  };
  for (const auto& dated : cases) {
    SCOPED_TRACE(dated.date + " " + dated.recording);
    ScratchDir dir;
    CraftedEdf edf;
    edf.date = dated.date;
    edf.recording = dated.recording;
    edf.reserved = dated.reserved;
    edf.signals = {CraftedSignal{}};
    edf.data = edfsamples({1, 2});
    dir.write("y.edf", edf.bytes());
    const Outcome run = leadscan(dir, {"y.edf", "out-"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Record y.edf\nStarting time: " + dated.start +
                           "\nSampling frequency: 2 Hz\nsignal 0 is an ECG: ECG\n");
  }
}

TEST(LeadscanEdf, ARefusedHeaderIsOneLineAndStatus2) {
  ScratchDir dir;
  CraftedEdf edf;
  edf.signals = {CraftedSignal{}};
  edf.duration = "-0.5";
  edf.data = edfsamples({1, 2});
  dir.write("r.EDF", edf.bytes());
  const Outcome run = leadscan(dir, {"r.EDF", "out-"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "init: record r.EDF: duration of a data record: '-0.5' is not positive\n");
  // A file of another kind under a suffixed name: neither EDF nor a WFDB record.
  dir.write("notes.txt", "0,1,2\n");
  const Outcome text = leadscan(dir, {"notes.txt", "out-"});
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.err, "init: record notes.txt: version: '0,1,2\\n' is neither EDF's nor BDF's\n");
}

// A WFDB record whose name has a dot still opens by its header.
TEST(LeadscanEdf, AWfdbRecordNamedWithADotIsNoEdfFile) {
  ScratchDir dir;
  dir.write("rec.1.hea", "rec.1 1 250 1000\nrec.1.dat 16 200 12 0 0 0 0 ECG\n");
  dir.write("rec.1.dat", "");
  const Outcome run = leadscan(dir, {"rec.1", "out-"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(channelfile(dir), "samplingfreq 250\n0 ECG\nsignalnumsamples 1000\n");
}

}  // namespace
