#include "channels.h"

#include <cstring>

SignalKind classifysignal(const char* desc) {
  if (!desc) return SignalKind::other;
  if (std::strncmp(desc, "ECG", 3) == 0) return SignalKind::ecg;
  for (const char* name : {"BP", "ABP", "ART", "PAP", "CVP", "SV"}) {
    if (std::strcmp(desc, name) == 0) return SignalKind::bloodpressure;
  }
  return SignalKind::other;
}

bool reportchannels(const WFDB_Siginfo* s, int n, FILE* report, FILE* channels,
                    std::string& error) {
  long long signalnumsamples = 0;  // the reference length; unset while 0
  for (int i = 0; i < n; ++i) {
    const SignalKind kind = classifysignal(s[i].desc);
    if (kind == SignalKind::other) continue;
    if (kind == SignalKind::ecg) {
      std::fprintf(report, "signal %d is an ECG: %s\n", i, s[i].desc);
      std::fprintf(channels, "%d ECG\n", i);
    } else {
      std::fprintf(report, "signal %d is blood pressure: %s\n", i, s[i].desc);
      std::fprintf(channels, "%d bloodpressure\n", i);
    }
    const long long nsamp = s[i].nsamp;
    if (nsamp < 1) {
      std::fputs(" Length undefined\n", report);
      continue;
    }
    if (signalnumsamples == 0) signalnumsamples = nsamp;
    if (nsamp != signalnumsamples) {
      error = "signal " + std::to_string(i) +
              ": signalnumsamples==s[i].nsamp failed: " + std::to_string(signalnumsamples) +
              " != " + std::to_string(nsamp);
      return false;
    }
    std::fprintf(channels, "signalnumsamples %lld\n", signalnumsamples);
  }
  return true;
}
