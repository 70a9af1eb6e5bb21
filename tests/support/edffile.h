// EDF and BDF files written byte by byte, every header field given as the text it holds: for the
// files no writer makes (malformed fields, short files, gaps), and for files whose every byte the
// test states.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CraftedSignal {
  std::string label = "ECG";
  std::string units = "mV";
  std::string physicalminimum = "-3.2768";
  std::string physicalmaximum = "3.2767";
  std::string digitalminimum = "-32768";
  std::string digitalmaximum = "32767";
  std::string perrecord = "2";
};

// A signal of EDF+ annotations, `bytes` bytes in each data record.
inline CraftedSignal annotationsignal(int bytes, bool bdf = false) {
  const int perrecord = bdf ? bytes / 3 : bytes / 2;
  return {bdf ? "BDF Annotations" : "EDF Annotations",
          "",
          "-1",
          "1",
          "-32768",
          "32767",
          std::to_string(perrecord)};
}

struct CraftedEdf {
  std::string version = "0";  // "\xff" "BIOSEMI" for BDF
  std::string recording = "X";
  std::string date = "01.02.03";
  std::string time = "04.05.06";
  std::string headerbytes;  // empty: the right count
  std::string reserved;
  std::string records = "1";
  std::string duration = "1";
  std::string signalcount;  // empty: the number of signals given
  std::vector<CraftedSignal> signals;
  std::string data;  // the data records, as they are to be stored

  std::string bytes() const {
    std::string out;
    auto field = [&](const std::string& text, size_t width) {
      std::string padded = text.substr(0, width);
      padded.resize(width, ' ');
      out += padded;
    };
    field(version, 8);
    field("X", 80);
    field(recording, 80);
    field(date, 8);
    field(time, 8);
    field(headerbytes.empty() ? std::to_string(256 * (signals.size() + 1)) : headerbytes, 8);
    field(reserved, 44);
    field(records, 8);
    field(duration, 8);
    field(signalcount.empty() ? std::to_string(signals.size()) : signalcount, 4);
    const std::pair<std::string CraftedSignal::*, size_t> columns[] = {
        {&CraftedSignal::label, 16},          {nullptr, 80},
        {&CraftedSignal::units, 8},           {&CraftedSignal::physicalminimum, 8},
        {&CraftedSignal::physicalmaximum, 8}, {&CraftedSignal::digitalminimum, 8},
        {&CraftedSignal::digitalmaximum, 8},  {nullptr, 80},
        {&CraftedSignal::perrecord, 8},       {nullptr, 32}};
    for (const auto& [member, width] : columns) {
      for (const CraftedSignal& signal : signals) field(member ? signal.*member : "", width);
    }
    return out + data;
  }
};

// Little-endian two's-complement samples of 2 (EDF) or 3 (BDF) bytes.
inline std::string edfsamples(const std::vector<int>& values, int bytes = 2) {
  std::string out;
  for (const int value : values) {
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
    }
  }
  return out;
}

// A data record's time-keeping list "+onset\x14\x14\0", padded with zeros to size bytes.
inline std::string timekeeping(const std::string& onset, size_t size) {
  std::string out = "+" + onset + "\x14\x14";
  out += '\0';
  out.resize(size, '\0');
  return out;
}
