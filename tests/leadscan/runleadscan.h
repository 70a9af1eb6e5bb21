// Running leadscan on records written to a scratch directory, with WFDB unset.
#pragma once

#include <string>
#include <vector>

#include "runprogram.h"

inline Outcome leadscan(const ScratchDir& dir, const std::vector<std::string>& args,
                        std::function<void()> inchild = nullptr) {
  return runprogram(LEADSCAN_PROGRAM, args, {dir.path(), {}, {"WFDB"}, std::move(inchild)});
}

inline std::string channelfile(const ScratchDir& dir, const std::string& prefix = "out-") {
  return readfile(dir.path() / (prefix + "channelsinform.txt"));
}

// A record of count signals, every one an ECG of 1000 samples in one (empty) signal file.
inline void writemanysignals(const ScratchDir& dir, const std::string& name, int count) {
  std::string header = name + " " + std::to_string(count) + " 250 1000\n";
  for (int i = 0; i < count; ++i) header += name + ".dat 16 200 12 0 0 0 0 ECG\n";
  dir.write(name + ".hea", header);
  dir.write(name + ".dat", "");
}

// The channel file of such a record.
inline std::string manysignalschannels(int count) {
  std::string text = "samplingfreq 250\n";
  for (int i = 0; i < count; ++i) text += std::to_string(i) + " ECG\nsignalnumsamples 1000\n";
  return text;
}
