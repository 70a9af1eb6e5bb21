// Writes the records the web-server tests serve, one of each layout the reader must take from a
// server as from disk: formats 16, 212 and FLAC, a signal file of several MiB, several samples
// per frame, skew, a byte offset, a folder part, a multi-segment record with a layout header and a
// null segment, and an EDF+ file; a signal file cut short, a missing one, and names that must be
// percent-encoded, and segments that share one signal file.
//
//   usage: httpfixtures FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edffile.h"
#include "flacstream.h"

namespace {

std::filesystem::path folder;

void write(const std::string& name, const std::string& bytes) {
  const std::filesystem::path path = folder / name;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A smooth, varied signal: every bit pattern of the low bits turns up.
int sample(long long i, int signal, int range) {
  return static_cast<int>((i * (7 + signal) + (i * i) % 1013 * (signal + 1)) % range) - range / 2;
}

std::string format16(const std::vector<std::vector<int>>& channels) {
  std::string out;
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& channel : channels) {
      out += static_cast<char>(channel[i] & 0xff);
      out += static_cast<char>((channel[i] >> 8) & 0xff);
    }
  }
  return out;
}

std::string format212(const std::vector<std::vector<int>>& channels) {
  std::vector<int> all;
  for (size_t i = 0; i < channels[0].size(); ++i) {
    for (const auto& channel : channels) all.push_back(channel[i] & 0xfff);
  }
  std::string out;
  for (size_t i = 0; i < all.size(); i += 2) {
    const int a = all[i], b = i + 1 < all.size() ? all[i + 1] : 0;
    out += static_cast<char>(a & 0xff);
    out += static_cast<char>(((a >> 8) & 0x0f) | ((b >> 4) & 0xf0));
    if (i + 1 < all.size()) out += static_cast<char>(b & 0xff);
  }
  return out;
}

std::vector<std::vector<int>> channels(int count, long long frames, int range) {
  std::vector<std::vector<int>> out(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) {
    for (long long i = 0; i < frames; ++i)
      out[static_cast<size_t>(s)].push_back(sample(i, s, range));
  }
  return out;
}

// A signal line with its description, and the checksum its values give.
std::string line(const std::string& start, const std::vector<int>& values,
                 const std::string& description) {
  int sum = 0;
  for (const int value : values) sum += value;
  return start + " 16 0 0 " + std::to_string(static_cast<short>(sum)) + " 0 " + description + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: httpfixtures FOLDER\n");
    return 1;
  }
  folder = argv[1];

  // Over 2 MiB: read in several ranges.
  write("big.hea", "big 2 250 700000\nbig.dat 16 200\nbig.dat 16 20\n");
  write("big.dat", format16(channels(2, 700000, 60000)));

  write("r212.hea",
        "r212 2 360 3001\nr212.dat 212 200\n"
        "r212.dat 212 200\n");
  write("r212.dat", format212(channels(2, 3001, 4000)));

  write("rflac.hea",
        "rflac 2 250 5000\nrflac.dat 516 200\n"
        "rflac.dat 516\n");
  write("rflac.dat", flacstream(16, channels(2, 5000, 60000), 1152));

  // Signal 0 has two samples a frame and signal 1 a skew of 3; the file has a 12-byte preamble.
  std::vector<std::vector<int>> wide = channels(3, 4000, 30000);
  write("rxn.hea", "rxn 2 250 2000\nrxn.dat 16x2 200\nrxn.dat 16:3+12 20\n");
  write("rxn.dat", std::string(12, 'p') + format16(wide));

  write("sub/rsub.hea", "rsub 1 250 2500\nrsub.dat 16\n");
  write("sub/rsub.dat", format16(channels(1, 2500, 20000)));

  // Two signal files, the second shorter than the header states: the record's data ends where
  // it does, for both signals.
  const auto pair = channels(2, 3000, 20000);
  write("two.hea", "two 2 250 3000\ntwoa.dat 16 200\ntwob.dat 16 20\n");
  write("twoa.dat", format16({pair[0]}));
  write("twob.dat", format16({std::vector<int>(pair[1].begin(), pair[1].begin() + 2000)}));
  // A signal file that is not there.
  write("nodat.hea", "nodat 1 250 100\nnodat.dat 16\n");
  // Names a server must be sent percent-encoded: a folder with a space, '#', '?' and '%', a
  // signal file with '%' and '+'.
  write("odd dir #?%/rodd.hea", "rodd 1 250 1200\nr%+odd.dat 16\n");
  write("odd dir #?%/r%+odd.dat", format16(channels(1, 1200, 20000)));

  // A multi-segment record: a layout header, a null segment between two of data.
  write("multi.hea", "multi/4 2 250 3500\nmulti_layout 0\nseg1 1500\n~ 500\nseg2 1500\n");
  write("multi_layout.hea",
        "multi_layout 2 250 0\n~ 0 200 16 0 0 0 0 ECG\n~ 0 20 16 0 0 0 0 ABP\n");
  const auto first = channels(2, 1500, 50000), second = channels(2, 1500, 4000);
  write("seg1.hea", "seg1 2 250 1500\n" + line("seg1.dat 16 200", first[0], "ECG") +
                        line("seg1.dat 16 20", first[1], "ABP"));
  write("seg1.dat", format16(first));
  // The second segment holds the signals in the other order, as a layout allows.
  write("seg2.hea", "seg2 2 250 1500\n" + line("seg2.dat 212 10", second[1], "ABP") +
                        line("seg2.dat 212 100", second[0], "ECG"));
  write("seg2.dat", format212({second[1], second[0]}));

  // Three segments in one signal file, one after another: each read from its own byte offset.
  write("shared.hea", "shared/3 1 250 3000\nsa 1000\nsb 1000\nsc 1000\n");
  write("sa.hea", "sa 1 250 1000\nshared.dat 16\n");
  write("sb.hea", "sb 1 250 1000\nshared.dat 16+2000\n");
  write("sc.hea", "sc 1 250 1000\nshared.dat 16+4000\n");
  write("shared.dat", format16(channels(1, 3000, 20000)));

  // Three segments, a signal file each.
  write("trio.hea", "trio/3 1 250 3000\nt1 1000\nt2 1000\nt3 1000\n");
  const auto three = channels(3, 1000, 20000);
  for (int i = 0; i < 3; ++i) {
    const std::string name = "t" + std::to_string(i + 1);
    write(name + ".hea", name + " 1 250 1000\n" + name + ".dat 16\n");
    write(name + ".dat", format16({three[static_cast<size_t>(i)]}));
  }

  // EDF+C: two signals of different rates and the annotation signal, 20 data records.
  CraftedEdf edf;
  edf.reserved = "EDF+C";
  edf.records = "20";
  edf.signals = {CraftedSignal{}, CraftedSignal{}, annotationsignal(60)};
  edf.signals[0].perrecord = "100";
  edf.signals[1].label = "ABP";
  edf.signals[1].units = "mmHg";
  edf.signals[1].perrecord = "50";
  const auto values = channels(2, 2000, 60000);
  for (int r = 0; r < 20; ++r) {
    edf.data += edfsamples(
        std::vector<int>(values[0].begin() + r * 100, values[0].begin() + r * 100 + 100));
    edf.data +=
        edfsamples(std::vector<int>(values[1].begin() + r * 50, values[1].begin() + r * 50 + 50));
    edf.data += timekeeping(std::to_string(r), 60);
  }
  write("redf.edf", edf.bytes());
  return 0;
}
