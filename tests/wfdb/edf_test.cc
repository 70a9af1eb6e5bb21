// The reader on files written by an independent implementation of the format, EDFlib: every
// digital value as EDFlib reads it back, every physical value the same float (the two orders of
// the same formula may part by one float step), the counts, rates and start.
#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runprogram.h"
#include "wfdb/record.h"
#include "wfdb/signalreader.h"

namespace {

// One signal to write: perrecord is its number of samples in a data record, and the two physical
// limits are the values its two digital limits stand for, which fixes gain and offset.
struct Written {
  std::string label;
  int perrecord;
  double physicalminimum, physicalmaximum;
  int digitalminimum, digitalmaximum;
};

// Writes records data records of signals with EDFlib, the values spread over each digital range
// with its extremes first; duration in units of 10 microseconds.
void writewithedflib(const std::string& path, bool bdf, const std::vector<Written>& signals,
                     int records, int duration) {
  const int handle =
      edfopen_file_writeonly(path.c_str(), bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS,
                             static_cast<int>(signals.size()));
  ASSERT_GE(handle, 0) << "EDFlib cannot write " << path;
  // A duration of 50000 is 0.5 s, so a signal with 100 samples per record runs at 200 Hz.
  ASSERT_EQ(edf_set_datarecord_duration(handle, duration), 0);
  ASSERT_EQ(edf_set_startdatetime(handle, 2031, 3, 4, 5, 6, 7), 0);
  ASSERT_EQ(edf_set_subsecond_starttime(handle, 2500000), 0);  // 0.25 s, in 100 ns
  for (size_t i = 0; i < signals.size(); ++i) {
    const int s = static_cast<int>(i);
    const Written& w = signals[i];
    // The value passed is the count per data record, whatever the record's duration, so it equals
    // the rate in Hz just when a record lasts 1 s.
    ASSERT_EQ(edf_set_samplefrequency(handle, s, w.perrecord), 0);
    ASSERT_EQ(edf_set_physical_minimum(handle, s, w.physicalminimum), 0);
    ASSERT_EQ(edf_set_physical_maximum(handle, s, w.physicalmaximum), 0);
    ASSERT_EQ(edf_set_digital_minimum(handle, s, w.digitalminimum), 0);
    ASSERT_EQ(edf_set_digital_maximum(handle, s, w.digitalmaximum), 0);
    ASSERT_EQ(edf_set_label(handle, s, w.label.c_str()), 0);
    ASSERT_EQ(edf_set_physical_dimension(handle, s, "uV"), 0);
  }
  // A fixed seed makes each run write the same samples; the unsigned arithmetic below wraps modulo
  // 2^32 by definition.
  uint32_t state = 17;
  for (int record = 0; record < records; ++record) {
    for (const Written& w : signals) {
      std::vector<int> values(static_cast<size_t>(w.perrecord));
      for (size_t k = 0; k < values.size(); ++k) {
        state = state * 1664525u + 1013904223u;
        // The span counts both ends: 0 to 600 gives 601, so the remainder is 0 to 600. With long
        // long the sum with a negative minimum stays signed instead of wrapping as unsigned.
        const long long span = static_cast<long long>(w.digitalmaximum) - w.digitalminimum + 1;
        values[k] = static_cast<int>(w.digitalminimum + static_cast<long long>(state % span));
      }
      // Random values might miss the extremes, so the first record gets them at its two ends. With
      // one sample per record both assignments hit the same element and the maximum stays.
      if (record == 0) {
        values[0] = w.digitalminimum;
        values[values.size() - 1] = w.digitalmaximum;
      }
      // EDFlib expects one call per signal in signal order for each data record, hence the signal
      // loop inside the record loop.
      ASSERT_EQ(edfwrite_digital_samples(handle, values.data()), 0);
    }
  }
  // The onset is in units of 100 microseconds, so this is 1 s after the start; a negative duration
  // means unknown.
  ASSERT_EQ(edfwrite_annotation_utf8(handle, 10000, -1, "lights off"), 0);
  // Closing finishes the file, annotations included, so it must come before anything reads the
  // file back.
  ASSERT_EQ(edfclose_file(handle), 0);
}

// A float one step from another at most.
bool withinonestep(float a, float b) { return a == b || std::nextafter(a, b) == b; }

// Reads the file twice, through EDFlib and through the library under test, and compares the header
// fields first, then signal by signal and sample by sample.
void expectsameasedflib(const std::string& path) {
  // The structure holds an array for the largest number of signals EDFlib supports, so it is kept
  // off the stack.
  auto header = std::make_unique<edf_hdr_struct>();
  const int handle =
      edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_DO_NOT_READ_ANNOTATIONS);
  // Unlike opening for writing, this returns 0 on success and puts the handle in the header.
  ASSERT_EQ(handle, 0) << "EDFlib cannot read back " << path;
  const int hdl = header->handle;
  const double duration = static_cast<double>(header->datarecord_duration) / EDFLIB_TIME_DIMENSION;

  wfdb::Record record;
  std::string error;
  ASSERT_EQ(wfdb::readrecord(path, {"."}, wfdb::realfiles(), record, error),
            wfdb::ReadFailure::none)
      << error;
  ASSERT_TRUE(record.basedate && record.basetime);
  EXPECT_EQ(record.basedate->year, header->startdate_year);
  EXPECT_EQ(record.basedate->month, header->startdate_month);
  EXPECT_EQ(record.basedate->day, header->startdate_day);
  EXPECT_EQ(record.basetime->hours, header->starttime_hour);
  EXPECT_EQ(record.basetime->minutes, header->starttime_minute);
  EXPECT_EQ(record.basetime->seconds, header->starttime_second);
  // EDFlib counts 100 ns steps: 2500000 / 10000 = 250 ms.
  EXPECT_EQ(record.basetime->milliseconds, header->starttime_subsecond / 10000);
  // The record's length and frequency follow the signal with the most samples per data record: 100
  // samples in 60 records of 0.5 s give a length of 6000 at 200 Hz.
  int widest = 0;
  for (int i = 0; i < header->edfsignals; ++i) {
    widest = std::max(widest, header->signalparam[i].smp_in_datarecord);
  }
  EXPECT_EQ(record.length, header->datarecords_in_file * widest);
  EXPECT_DOUBLE_EQ(record.frequency, widest / duration);

  for (int i = 0; i < header->edfsignals; ++i) {
    SCOPED_TRACE("signal " + std::to_string(i));
    const edf_param_struct& param = header->signalparam[i];
    const size_t count = static_cast<size_t>(param.smp_in_file);
    std::vector<int> theirdigital(count);
    std::vector<double> theirphysical(count);
    ASSERT_EQ(edfseek(hdl, i, 0, EDFSEEK_SET), 0);
    ASSERT_EQ(edfread_digital_samples(hdl, i, static_cast<int>(count), theirdigital.data()),
              static_cast<int>(count));
    // Reading the digital samples moved this signal's position to its end, so it goes back to the
    // start for the physical ones.
    ASSERT_EQ(edfseek(hdl, i, 0, EDFSEEK_SET), 0);
    ASSERT_EQ(edfread_physical_samples(hdl, i, static_cast<int>(count), theirphysical.data()),
              static_cast<int>(count));

    wfdb::SignalReader reader;
    ASSERT_TRUE(reader.open(path, i, {"."})) << reader.error();
    std::string label = param.label;  // EDFlib keeps the field's padding
    // For a label of spaces alone the search returns npos, and npos + 1 is 0, so the whole text
    // goes.
    label.erase(label.find_last_not_of(' ') + 1);
    EXPECT_EQ(reader.description().description, label);
    EXPECT_EQ(reader.description().samples, param.smp_in_file);
    // A signal keeps its own rate: 25 samples in 0.5 s are 50 Hz, though the record runs at 200.
    EXPECT_DOUBLE_EQ(reader.description().frequency, param.smp_in_datarecord / duration);
    // Room for one sample more than there are: the read must stop at the count by itself, and
    // reaching the end must not be reported as a failure.
    std::vector<int> digital(count + 1);
    std::vector<float> physical(count + 1);
    ASSERT_EQ(reader.read(digital.data(), physical.data(), count + 1), count) << reader.error();
    EXPECT_EQ(reader.failure(), wfdb::SignalFailure::none);
    for (size_t k = 0; k < count; ++k) {
      ASSERT_EQ(digital[k], theirdigital[k]) << "sample " << k;
      const float theirs = static_cast<float>(theirphysical[k]);
      ASSERT_TRUE(withinonestep(physical[k], theirs))
          << "sample " << k << ": " << physical[k] << " against " << theirs;
    }
  }
  edfclose_file(hdl);
}

// Records of 0.5 s turn 100, 25, 1 and 7 samples into 200, 50, 2 and 14 Hz, and the uneven
// physical limits of the ECG give a gain and an offset that are not round.
TEST(EdfAgainstEdflib, EdfPlusSeveralRatesAndAFractionalDuration) {
  ScratchDir dir;
  const std::string path = (dir.path() / "written.edf").string();
  writewithedflib(path, false,
                  {{"EEG Fpz-Cz", 100, -187.3, 187.3, -32768, 32767},
                   {"ECG", 25, -5.1234567, 4.987654321, -2048, 2047},
                   {"Temp rectal", 1, 34.0, 40.0, 0, 600},
                   {"Resp", 7, -1000, 1000, -32767, 32767}},
                  60, 50000);
  expectsameasedflib(path);
}

// Both signals use the full 24-bit range. The EEG limits make one digital step exactly 1/32, and
// the Status limits make it 1.
TEST(EdfAgainstEdflib, BdfPlusFullRange) {
  ScratchDir dir;
  const std::string path = (dir.path() / "written.bdf").string();
  writewithedflib(path, true,
                  {{"EEG", 512, -262144, 262143.96875, -8388608, 8388607},
                   {"Status", 16, -8388608, 8388607, -8388608, 8388607}},
                  20, 100000);
  expectsameasedflib(path);
}

}  // namespace
