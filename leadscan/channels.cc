/*
 * Sorts a record's signals into ECG, blood pressure and other by their description text, and
 * writes the lines that report the first two. reportchannels walks the signals in order and asks
 * classifysignal about each; with leads set, that falls back on islead and isecglead, which share
 * one table of lower-case names. Nothing is kept between calls.
 */
#include "channels.h"

#include <cstring>

namespace {

// The lead names, in one case: compared after both sides are lowered.
constexpr std::string_view kleads[] = {
    "i",   "ii",  "iii",  "avr",  "avl",  "avf",  "v",    "v1",   "v2",  "v3",  "v4",   "v5",
    "v6",  "v7",  "v8",   "v9",   "v3r",  "v4r",  "v5r",  "v6r",  "v7r", "mli", "mlii", "mliii",
    "ml2", "ml5", "mcl1", "mcl2", "mcl3", "mcl4", "mcl5", "mcl6", "cm2", "cm4", "cm5",  "cc5",
    "x",   "y",   "z",    "vx",   "vy",   "vz",   "d1",   "d2",   "d3",  "di",  "dii",  "diii",
};

bool iswhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && iswhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && iswhite(text.back())) text.remove_suffix(1);
  return text;
}

// "ECG" in any case, then an optional space, '-' or '_', then a lead name.
bool isecglead(std::string_view text) {
  // Three letters and at least one character after them; this also keeps the loop and the front()
  // below within the text.
  if (text.size() < 4) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (lower(text[i]) != "ecg"[i]) return false;
  }
  text.remove_prefix(3);
  if (text.front() == ' ' || text.front() == '-' || text.front() == '_') text.remove_prefix(1);
  // islead trims its argument, so white space left here is refused first: "ecg v5" passes, "ecg
  // v5" with two spaces does not.
  return !text.empty() && !iswhite(text.front()) && islead(text);
}

}  // namespace

bool islead(std::string_view text) {
  text = trimmed(text);
  // The longest name in the table has five characters, so the limit of 8 loses none and spares
  // long descriptions the copy and the search.
  if (text.empty() || text.size() > 8) return false;
  std::string lowered(text);
  for (char& c : lowered) c = lower(c);
  for (std::string_view lead : kleads) {
    if (lowered == lead) return true;
  }
  return false;
}

SignalKind classifysignal(const char* desc, bool leads) {
  if (!desc) return SignalKind::other;
  if (std::strncmp(desc, "ECG", 3) == 0) return SignalKind::ecg;
  if (leads && (islead(desc) || isecglead(trimmed(desc)))) return SignalKind::ecg;
  for (const char* name : {"BP", "ABP", "ART", "PAP", "CVP", "SV"}) {
    if (std::strcmp(desc, name) == 0) return SignalKind::bloodpressure;
  }
  return SignalKind::other;
}

bool reportchannels(const WFDB_Siginfo* s, int n, FILE* report, FILE* channels, std::string& error,
                    bool leads) {
  long long signalnumsamples = 0;  // the reference length; unset while 0
  for (int i = 0; i < n; ++i) {
    const SignalKind kind = classifysignal(s[i].desc, leads);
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
    // 0 can stand for unset because lengths below 1 were skipped above: with lengths 0, 1000,
    // 1000, 999 the second signal sets the reference and the fourth fails.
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
