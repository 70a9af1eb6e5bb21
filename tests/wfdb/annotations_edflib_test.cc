// EDF+ annotations written by an independent implementation of the format, EDFlib, read here as
// EDFlib reads them back: the same onsets, durations and texts, in the same order.
#include <edflib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "runprogram.h"
#include "wfdb/annotationfile.h"
#include "wfdb/record.h"

namespace {

// One annotation to write. The unit is the one EDFlib's writer takes, while its reader hands
// onsets back in 100 nanoseconds: an onset of 12345 is 1.2345 seconds and comes back as 12345000.
struct Event {
  long long onset, duration;  // in 100 microseconds, duration -1 for none
  std::string text;
};

// Onsets never decrease, and two are equal, so a reader that reordered ties would fail. The last
// text has letters outside ASCII to exercise UTF-8.
const std::vector<Event> kevents = {
    {0, -1, "Sleep stage W"},  {3000, 300000, "Sleep stage 1"}, {12345, 10, "arousal"},
    {12345, -1, "same onset"}, {40001, -1, "lights on, üñí"},
};

// An EDF+ file of signals one-second data records long (none: an annotation-only file).
void writewithedflib(const std::string& path, int signals, int records) {
  const int handle = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS, signals);
  ASSERT_GE(handle, 0) << "EDFlib cannot write " << path;
  ASSERT_EQ(edf_set_startdatetime(handle, 2031, 3, 4, 5, 6, 7), 0);
  // With no signals this loop and the inner write loop do nothing, which leaves only the
  // annotations in the file.
  for (int s = 0; s < signals; ++s) {
    ASSERT_EQ(edf_set_samplefrequency(handle, s, 100), 0);
    ASSERT_EQ(edf_set_physical_minimum(handle, s, -100), 0);
    ASSERT_EQ(edf_set_physical_maximum(handle, s, 100), 0);
    ASSERT_EQ(edf_set_digital_minimum(handle, s, -1000), 0);
    ASSERT_EQ(edf_set_digital_maximum(handle, s, 1000), 0);
    ASSERT_EQ(edf_set_label(handle, s, "EEG"), 0);
  }
  // One data record's worth for one signal: 100 samples a second for one second. EDFlib reads that
  // many values from the pointer on each call, so this size must follow the sample frequency set
  // above.
  std::vector<int> values(100, 7);
  for (int r = 0; r < records; ++r) {
    // Each call writes one signal's share of the data record, so the signals must take turns
    // within a record.
    for (int s = 0; s < signals; ++s) {
      ASSERT_EQ(edfwrite_digital_samples(handle, values.data()), 0);
    }
  }
  for (const Event& e : kevents) {
    ASSERT_EQ(edfwrite_annotation_utf8(handle, e.onset, e.duration, e.text.c_str()), 0);
  }
  ASSERT_EQ(edfclose_file(handle), 0);
}

// Seconds as written ("12.3") in EDFlib's units of 100 nanoseconds.
long long hundrednanoseconds(const std::string& text) {
  // "12.3" gives 12 * 10000000, then "3" padded to "3000000", 123000000 in all. Without the
  // padding the fraction would count as 3 units. Text without a point is taken whole, as substr
  // then runs to the end.
  const size_t point = text.find('.');
  long long value = std::stoll(text.substr(0, point)) * EDFLIB_TIME_DIMENSION;
  if (point != std::string::npos) {
    std::string fraction = text.substr(point + 1);
    fraction.resize(7, '0');
    value += std::stoll(fraction);
  }
  return value;
}

// EDFlib's own reading is the reference for each field; kevents serves only to check that none was
// lost.
void expectsameasedflib(const std::string& path) {
  auto header = std::make_unique<edf_hdr_struct>();
  ASSERT_EQ(edfopen_file_readonly(path.c_str(), header.get(), EDFLIB_READ_ALL_ANNOTATIONS), 0)
      << "EDFlib cannot read back " << path;
  std::vector<edf_annotation_struct> theirs(static_cast<size_t>(header->annotations_in_file));
  for (size_t i = 0; i < theirs.size(); ++i) {
    ASSERT_EQ(edf_get_annotation(header->handle, static_cast<int>(i), &theirs[i]), 0);
  }
  // The annotations are already copied into theirs, so the handle can go before the other reader
  // opens the file.
  edfclose_file(header->handle);
  ASSERT_EQ(theirs.size(), kevents.size());

  wfdb::Record record;
  std::string error;
  ASSERT_EQ(wfdb::readrecord(path, {"."}, wfdb::realfiles(), record, error),
            wfdb::ReadFailure::none)
      << error;
  bool notfound = false;
  const auto reader =
      wfdb::openannotations(record, "edf", {"."}, wfdb::realfiles(), notfound, error);
  ASSERT_TRUE(reader) << error;
  std::vector<wfdb::Annotation> ours;
  // Batches of two make reading stop and resume within the five annotations; next adds to ours, so
  // the whole list is there afterwards.
  while (reader->next(ours, 2) > 0) {
  }
  // The loop also stops on damage, so only end() tells a complete reading from a broken one.
  EXPECT_EQ(reader->end(), wfdb::AnnotationEnd::clean) << reader->error();
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE("annotation " + std::to_string(i));
    EXPECT_EQ(hundrednanoseconds(ours[i].onset), theirs[i].onset);
    // Durations are compared as text, so a different spelling of the same number fails too.
    EXPECT_EQ(ours[i].duration, theirs[i].duration);
    EXPECT_EQ(ours[i].aux, theirs[i].annotation);
    // The onset at the record's frequency, rounded to the nearest (no onset here lies halfway).
    EXPECT_EQ(ours[i].sample, std::llround(static_cast<double>(theirs[i].onset) /
                                           EDFLIB_TIME_DIMENSION * record.frequency));
  }
}

TEST(EdfAnnotationsAgainstEdflib, RecordWithSignals) {
  ScratchDir dir;
  const std::string path = (dir.path() / "psg.edf").string();
  writewithedflib(path, 2, 5);
  expectsameasedflib(path);
}

TEST(EdfAnnotationsAgainstEdflib, AnnotationOnlyFile) {
  ScratchDir dir;
  const std::string path = (dir.path() / "hypnogram.edf").string();
  writewithedflib(path, 0, 0);
  expectsameasedflib(path);
}

}  // namespace
