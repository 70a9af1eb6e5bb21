// Classification and reporting on in-memory signal tables: the paths no single-segment header can
// produce (lengths that differ between signals).
#include "channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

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

struct Signal {
  const char* desc;
  long long nsamp;
};

struct Report {
  bool ok;
  std::string out, channels, error;
};

Report report(const std::vector<Signal>& signals) {
  std::vector<WFDB_Siginfo> table(signals.size());
  std::vector<std::string> texts;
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
  std::fclose(outfile);
  std::fclose(channelsfile);
  result.out = out;
  result.channels = channels;
  std::free(out);
  std::free(channels);
  return result;
}

TEST(ReportChannels, UndefinedLengthThenAStatedOne) {
  const Report r = report({{"ECG", 0}, {"RESP", 1000}, {"ABP", 1000}, {"SV", -1}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out,
            "signal 0 is an ECG: ECG\n Length undefined\n"
            "signal 2 is blood pressure: ABP\n"
            "signal 3 is blood pressure: SV\n Length undefined\n");
  EXPECT_EQ(r.channels, "0 ECG\n2 bloodpressure\nsignalnumsamples 1000\n3 bloodpressure\n");
}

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

TEST(ReportChannels, NothingClassified) {
  const Report r = report({{"MLII", 650000}, {"V5", 650000}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.channels, "");
}

}  // namespace
