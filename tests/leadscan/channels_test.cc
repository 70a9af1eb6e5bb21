// Classification and reporting on in-memory signal tables: the paths no single-segment header can
// produce (lengths that differ between signals).
#include "channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Without the second argument, an ECG is whatever begins with upper-case "ECG", so "ECGX" passes
// while "XECG" and "ecg" do not. Blood pressure names must match whole and in upper case: "ABP1"
// and "BP " with its trailing space are both other.
TEST(ClassifySignal, KindsComeFromTheDescriptionAlone) {
  const struct {
    const char* desc;
    SignalKind kind;
  } cases[] = {
      {"ECG", SignalKind::ecg},           {"ECG lead I", SignalKind::ecg},
      {"ECGX", SignalKind::ecg},          {"ECG ", SignalKind::ecg},
      {"EC", SignalKind::other},          {"ecg", SignalKind::other},
      {"XECG", SignalKind::other},        {"", SignalKind::other},
      {"ABP", SignalKind::bloodpressure}, {"SV", SignalKind::bloodpressure},
      {"BP", SignalKind::bloodpressure},  {"ART", SignalKind::bloodpressure},
      {"PAP", SignalKind::bloodpressure}, {"CVP", SignalKind::bloodpressure},
      {"ABP1", SignalKind::other},        {"abp", SignalKind::other},
      {"BP ", SignalKind::other},         {"ABP\r", SignalKind::other},
      {nullptr, SignalKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifysignal(c.desc), c.kind) << (c.desc ? c.desc : "(null)");
  }
}

// Every lead name ECG databases use, as they write it; each is an ECG only with leads.
TEST(ClassifySignal, LeadNamesAreEcgsWithLeads) {
  const char* const leads[] = {
      "I",   "II",  "III",  "aVR",  "aVL",  "aVF",  "V",    "V1",   "V2",  "V3",  "V4",   "V5",
      "V6",  "V7",  "V8",   "V9",   "V3R",  "V4R",  "V5R",  "V6R",  "V7R", "MLI", "MLII", "MLIII",
      "ML2", "ML5", "MCL1", "MCL2", "MCL3", "MCL4", "MCL5", "MCL6", "CM2", "CM4", "CM5",  "CC5",
      "X",   "Y",   "Z",    "vx",   "vy",   "vz",   "D1",   "D2",   "D3",  "DI",  "DII",  "DIII",
  };
  for (const char* lead : leads) {
    EXPECT_EQ(classifysignal(lead, true), SignalKind::ecg) << lead;
    // The same name without the flag must stay other, which shows that the flag alone makes the
    // difference; islead takes no flag and accepts the bare name.
    EXPECT_EQ(classifysignal(lead), SignalKind::other) << lead;
    EXPECT_TRUE(islead(lead)) << lead;
  }
}

// With leads on, surrounding white space is dropped and case ignored, and "ecg" in any case may
// precede the lead, joined directly or by one space, hyphen or underscore; two spaces fail. The
// looser matching is for leads only: "ecg" alone, "abp" and "ART " are still other.
TEST(ClassifySignal, LeadsTrimmedAndInAnyCaseButWhole) {
  const struct {
    const char* desc;
    SignalKind kind;
  } cases[] = {
      {"II ", SignalKind::ecg},
      {" \tV5\r", SignalKind::ecg},
      {"ii", SignalKind::ecg},
      {"mlii", SignalKind::ecg},
      {"AVR", SignalKind::ecg},
      {"ecg ii", SignalKind::ecg},
      {"Ecg-V1", SignalKind::ecg},
      {"ecg_avf", SignalKind::ecg},
      {"ecgII", SignalKind::ecg},
      {"ECG", SignalKind::ecg},
      {"Lead II", SignalKind::other},
      {"IIx", SignalKind::other},
      {"I I", SignalKind::other},
      {"V10", SignalKind::other},
      {"V 1", SignalKind::other},
      {"MLIIII", SignalKind::other},
      {"", SignalKind::other},
      {"  ", SignalKind::other},
      {"ecg", SignalKind::other},
      {"ecg  ii", SignalKind::other},
      {"ecg lead", SignalKind::other},
      {"RESP", SignalKind::other},
      {"ABP", SignalKind::bloodpressure},
      {"abp", SignalKind::other},
      {"ART ", SignalKind::other},
      {nullptr, SignalKind::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifysignal(c.desc, true), c.kind) << (c.desc ? c.desc : "(null)");
  }
}

// A length of zero or less stands for an undefined one. The desc must not be null, since report()
// builds a std::string from it.
struct Signal {
  const char* desc;
  long long nsamp;
};

// The channels text has no samplingfreq line, as reportchannels writes only the lines that belong
// to signals.
struct Report {
  bool ok;
  std::string out, channels, error;
};

Report report(const std::vector<Signal>& signals) {
  std::vector<WFDB_Siginfo> table(signals.size());
  std::vector<std::string> texts;
  // The table keeps pointers into these strings. Growing the vector would move them, and a short
  // string holds its characters inside itself, so earlier desc pointers would dangle.
  texts.reserve(signals.size());
  for (size_t i = 0; i < signals.size(); ++i) {
    texts.emplace_back(signals[i].desc);
    table[i].desc = texts.back().data();
    table[i].nsamp = signals[i].nsamp;
  }
  char *out = nullptr, *channels = nullptr;
  size_t outsize = 0, channelssize = 0;
  FILE* outfile = open_memstream(&out, &outsize);
  FILE* channelsfile = open_memstream(&channels, &channelssize);
  Report result;
  result.ok = reportchannels(table.data(), static_cast<int>(table.size()), outfile, channelsfile,
                             result.error);
  // A memory stream's buffer pointer and size are settled only by a flush or close, so both
  // streams are closed before their text is read.
  std::fclose(outfile);
  std::fclose(channelsfile);
  result.out = out;
  result.channels = channels;
  // The buffers come from malloc and belong to the caller; the result already has its own copies.
  std::free(out);
  std::free(channels);
  return result;
}

// An undefined length gets a note in the report but no signalnumsamples line, and later lengths
// are not compared with it: signal 0's zero does not clash with the 1000 of signal 2. RESP leaves
// no trace in either output.
TEST(ReportChannels, UndefinedLengthThenAStatedOne) {
  const Report r = report({{"ECG", 0}, {"RESP", 1000}, {"ABP", 1000}, {"SV", -1}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out,
            "signal 0 is an ECG: ECG\n Length undefined\n"
            "signal 2 is blood pressure: ABP\n"
            "signal 3 is blood pressure: SV\n Length undefined\n");
  EXPECT_EQ(r.channels, "0 ECG\n2 bloodpressure\nsignalnumsamples 1000\n3 bloodpressure\n");
}

// Signal 0 sets 1000 and signal 1's zero leaves it standing. Signal 2 is named in both outputs
// before its 2000 is compared, so its kind line is there without a length line, and signal 3 is
// never reached.
TEST(ReportChannels, DifferingLengthStopsAtThatSignal) {
  const Report r = report({{"ECG", 1000}, {"ECG lead II", 0}, {"ABP", 2000}, {"ECG", 1000}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "signal 2: signalnumsamples==s[i].nsamp failed: 1000 != 2000");
  EXPECT_EQ(r.out,
            "signal 0 is an ECG: ECG\n"
            "signal 1 is an ECG: ECG lead II\n Length undefined\n"
            "signal 2 is blood pressure: ABP\n");
  EXPECT_EQ(r.channels, "0 ECG\nsignalnumsamples 1000\n1 ECG\n2 bloodpressure\n");
}

TEST(ReportChannels, LengthsBeyondA32BitCount) {
  const Report same = report({{"ECG", 3000000000LL}, {"ABP", 3000000000LL}});
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.channels,
            "0 ECG\nsignalnumsamples 3000000000\n1 bloodpressure\nsignalnumsamples 3000000000\n");
  // 4294968296 wraps to 1000 in 32 bits; the two lengths still differ.
  const Report wrapped = report({{"ECG", 1000}, {"ABP", 4294968296LL}});
  EXPECT_FALSE(wrapped.ok);
  EXPECT_EQ(wrapped.error, "signal 1: signalnumsamples==s[i].nsamp failed: 1000 != 4294968296");
}

// Lead names count only on request, so neither signal is reported, nor is their shared length;
// finding nothing is still a success.
TEST(ReportChannels, NothingClassified) {
  const Report r = report({{"MLII", 650000}, {"V5", 650000}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.channels, "");
}

}  // namespace
