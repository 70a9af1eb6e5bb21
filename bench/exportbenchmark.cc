// Times leadexport against the straightforward decode-and-print loops (baseline212, baselineflac)
// on generated records: two signals in format 212, 650,000 frames at 360 Hz (half an hour) and
// 6,500,000 (five hours); three constant signals as a FLAC stream, 5,600,000 frames at 250 Hz
// (format 508); and the five hours' samples as a FLAC stream (format 516). Checks first that
// `leadexport --digital` writes what the baseline writes, then prints, per record, the times of
// the baseline, of `leadexport --digital`, of the default physical export and of --describe
// (which decodes the whole signal too), their speed ratios and the peak memory of each. Then
// times an EDF file of 100,000,000 samples against a format-16 record of the same values: EDF's
// export must be at least as fast per sample, in as little memory.
//
// usage: exportbenchmark leadexport baseline212 baselineflac workdir
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchsupport.h"

namespace fs = std::filesystem;

namespace {

// Two synthetic signals, the same on every machine: an ECG with a sharp beat every 0.8 s on a
// slow swing, and a pressure wave, both with noise, within 12 bits.
struct Synthetic {
  uint32_t noise = 12345;
  long frame = 0;
  void next(int& ecg, int& pressure) {
    noise = noise * 1664525u + 1013904223u;
    const int swing = static_cast<int>(frame % 7200 < 3600 ? frame % 7200 : 7200 - frame % 7200);
    const int phase = static_cast<int>(frame % 288);
    const int beat = phase < 8 ? 1200 - 150 * phase : 0;
    ecg = swing / 8 - 225 + beat + static_cast<int>(noise >> 27) - 16;
    pressure = 400 + (phase < 100 ? 4 * phase : 400 - 2 * (phase - 100)) +
               static_cast<int>((noise >> 20) & 7);
    ++frame;
  }
};

int wrap16(long sum) { return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xffff)); }

// A format-212 record of two signals and its header, with their checksums.
void write212(const fs::path& directory, const std::string& name, long frames) {
  std::FILE* data = std::fopen((directory / (name + ".dat")).c_str(), "wb");
  Synthetic signal;
  long sums[2] = {0, 0};
  for (long i = 0; i < frames; ++i) {
    int ecg, pressure;
    signal.next(ecg, pressure);
    sums[0] += ecg, sums[1] += pressure;
    const unsigned char pair[3] = {
        static_cast<unsigned char>(ecg & 0xff),
        static_cast<unsigned char>(((ecg >> 8) & 0x0f) | ((pressure >> 8) & 0x0f) << 4),
        static_cast<unsigned char>(pressure & 0xff)};
    std::fwrite(pair, 1, 3, data);
  }
  std::fclose(data);
  std::ofstream(directory / (name + ".hea"))
      << name << " 2 360 " << frames << "\n"
      << name << ".dat 212 200 12 0 0 " << wrap16(sums[0]) << " 0 ECG\n"
      << name << ".dat 212 20 12 0 0 " << wrap16(sums[1]) << " 0 ABP\n";
}

// The synthetic ECG, 250 samples a data record of one second, as an EDF file (name.edf) and as a
// format-16 WFDB record of the same stored values (name, in name.dat).
void writeedfpair(const fs::path& directory, const std::string& name, long records) {
  const auto field = [](std::string text, size_t width) {
    text.resize(width, ' ');
    return text;
  };
  std::string header = field("0", 8) + field("X", 80) + field("X", 80) + field("01.01.01", 8) +
                       field("00.00.00", 8) + field("512", 8) + field("", 44) +
                       field(std::to_string(records), 8) + field("1", 8) + field("1", 4);
  header += field("ECG", 16) + field("", 80) + field("mV", 8) + field("-32.768", 8) +
            field("32.767", 8) + field("-32768", 8) + field("32767", 8) + field("", 80) +
            field("250", 8) + field("", 32);
  std::FILE* edf = std::fopen((directory / (name + ".edf")).c_str(), "wb");
  std::FILE* wfdb = std::fopen((directory / (name + ".dat")).c_str(), "wb");
  std::fwrite(header.data(), 1, header.size(), edf);
  Synthetic signal;
  long sum = 0;
  std::vector<unsigned char> record(500);
  for (long r = 0; r < records; ++r) {
    for (size_t k = 0; k < 250; ++k) {
      int ecg, pressure;
      signal.next(ecg, pressure);
      sum += ecg;
      record[2 * k] = static_cast<unsigned char>(ecg & 0xff);
      record[2 * k + 1] = static_cast<unsigned char>((ecg >> 8) & 0xff);
    }
    std::fwrite(record.data(), 1, record.size(), edf);
    std::fwrite(record.data(), 1, record.size(), wfdb);
  }
  std::fclose(edf);
  std::fclose(wfdb);
  std::ofstream(directory / (name + ".hea"))
      << name << " 1 250 " << records * 250 << "\n"
      << name << ".dat 16 1000 16 0 0 " << wrap16(sum) << " 0 ECG\n";
}

// A FLAC encoder at libFLAC's default level writing path; null when it cannot.
FLAC__StreamEncoder* flacencoder(const fs::path& path, unsigned channels, unsigned bits,
                                 unsigned rate) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (!encoder) return nullptr;
  FLAC__stream_encoder_set_channels(encoder, channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder, bits);
  FLAC__stream_encoder_set_sample_rate(encoder, rate);
  FLAC__stream_encoder_set_compression_level(encoder, 5);
  if (FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    FLAC__stream_encoder_delete(encoder);
    return nullptr;
  }
  return encoder;
}

// The same two signals as a FLAC stream, one channel each, 16 bits (format 516).
bool writeflac(const fs::path& directory, const std::string& name, long frames) {
  FLAC__StreamEncoder* encoder = flacencoder(directory / (name + ".dat"), 2, 16, 360);
  if (!encoder) return false;
  Synthetic signal;
  long sums[2] = {0, 0};
  std::vector<FLAC__int32> block;
  bool encoded = true;
  for (long i = 0; i < frames && encoded; i += 4096) {
    block.clear();
    for (long j = i; j < std::min(frames, i + 4096); ++j) {
      int ecg, pressure;
      signal.next(ecg, pressure);
      sums[0] += ecg, sums[1] += pressure;
      block.insert(block.end(), {ecg, pressure});
    }
    encoded = FLAC__stream_encoder_process_interleaved(encoder, block.data(),
                                                       static_cast<unsigned>(block.size() / 2));
  }
  encoded = FLAC__stream_encoder_finish(encoder) && encoded;
  FLAC__stream_encoder_delete(encoder);
  std::ofstream(directory / (name + ".hea"))
      << name << " 2 360 " << frames << "\n"
      << name << ".dat 516 200 16 0 0 " << wrap16(sums[0]) << " 0 ECG\n"
      << name << ".dat 516 20 16 0 0 " << wrap16(sums[1]) << " 0 ABP\n";
  return encoded;
}

// Three constant signals of 8 bits (25, 50 and 75) as a FLAC stream, one channel each (format
// 508): libFLAC decodes such blocks at once, so the time is the exporter's own.
bool writeconstantflac(const fs::path& directory, const std::string& name, long frames) {
  FLAC__StreamEncoder* encoder = flacencoder(directory / (name + ".dat"), 3, 8, 250);
  if (!encoder) return false;
  std::vector<FLAC__int32> block;
  for (int i = 0; i < 4096; ++i) block.insert(block.end(), {25, 50, 75});
  bool encoded = true;
  for (long i = 0; i < frames && encoded; i += 4096) {
    encoded = FLAC__stream_encoder_process_interleaved(
        encoder, block.data(), static_cast<unsigned>(std::min(frames - i, 4096L)));
  }
  encoded = FLAC__stream_encoder_finish(encoder) && encoded;
  FLAC__stream_encoder_delete(encoder);
  std::ofstream header(directory / (name + ".hea"));
  header << name << " 3 250 " << frames << "\n";
  for (int value : {25, 50, 75}) {
    header << name << ".dat 508 200 8 0 " << value << " " << wrap16(value * frames) << " 0 col "
           << value / 25 - 1 << "\n";
  }
  return encoded;
}

// Whether two files hold the same bytes, and how many lines the first has. Read in blocks: the
// benchmark stays small, since a child's peak memory counts what it shares with its parent
// before exec.
bool samefiles(const fs::path& a, const fs::path& b, long& lines) {
  std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
  std::vector<char> one(1 << 16), two(1 << 16);
  lines = 0;
  for (;;) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(two.data(), static_cast<std::streamsize>(two.size()));
    if (first.gcount() != second.gcount()) return false;
    const auto n = static_cast<size_t>(first.gcount());
    if (n == 0) return true;
    if (!std::equal(one.begin(), one.begin() + static_cast<long>(n), two.begin())) return false;
    lines += std::count(one.begin(), one.begin() + static_cast<long>(n), '\n');
  }
}

struct Contender {
  std::string name;
  std::vector<std::string> command;
  bool targeted;  // whether it must reach 5x the baseline within 8 MiB
};

// Checks that `leadexport --digital` writes what the baseline (the first contender) writes, then
// times every contender in alternating rounds and prints each one's speed against the baseline.
// False when the outputs differ, a run fails or a targeted contender misses a target.
bool measure(const std::string& title, const std::vector<Contender>& contenders,
             const std::string& leadexport, const std::string& record, const fs::path& work,
             int processor) {
  std::printf("\n%s\n", title.c_str());
  const fs::path expected = work / "baseline.txt", exported = work / "leadexport.txt";
  const Run check = runpinned(contenders[0].command, work, processor, -1, expected.c_str());
  const Run ours =
      runpinned({leadexport, "--digital", record, "0"}, work, processor, -1, exported.c_str());
  long lines = 0;
  const bool same = check.status == 0 && ours.status == 0 && samefiles(expected, exported, lines);
  std::printf("  output of leadexport --digital: %s (%ld lines)\n",
              same ? "identical to the baseline's" : "DIFFERENT from the baseline's", lines);
  fs::remove(expected);
  fs::remove(exported);

  // In turns, in rounds, on one processor, so that all meet the same state of the machine;
  // other work only ever slows a run down, so each round keeps each one's fastest of three.
  constexpr int krounds = 5;
  const size_t n = contenders.size();
  std::vector<std::vector<double>> ratios(n);
  std::vector<Run> best(n, Run{1e9, 0, 0});
  for (int round = 0; round < krounds; ++round) {
    std::vector<double> seconds(n, 1e9);
    for (size_t k = 0; k < n; ++k) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        const Run run = runpinned(contenders[k].command, work, processor, -1, "/dev/null");
        seconds[k] = std::min(seconds[k], run.seconds);
        best[k].seconds = std::min(best[k].seconds, run.seconds);
        best[k].peakkib = std::max(best[k].peakkib, run.peakkib);
        best[k].status = std::max(best[k].status, run.status);
      }
      ratios[k].push_back(seconds[0] / seconds[k]);
    }
  }
  bool met = same;
  for (size_t k = 0; k < n; ++k) {
    std::printf("  %-30s best %.3f s, peak %5ld KiB", contenders[k].name.c_str(), best[k].seconds,
                best[k].peakkib);
    if (k > 0) {
      const double ratio = median(ratios[k]);
      std::printf(", %.1fx the baseline (median of %d rounds; %.1fx to %.1fx)", ratio, krounds,
                  *std::min_element(ratios[k].begin(), ratios[k].end()),
                  *std::max_element(ratios[k].begin(), ratios[k].end()));
      if (contenders[k].targeted) {
        const bool reached = ratio >= 5 && best[k].peakkib <= 8 * 1024;
        std::printf("%s", reached ? ", target met" : ", TARGET MISSED");
        met = met && reached;
      }
    }
    std::printf("%s\n", best[k].status == 0 ? "" : " FAILED");
    met = met && best[k].status == 0;
  }
  return met;
}

// EDF against format 16 on the same values: --digital must agree, then each export of each is
// timed in alternating rounds. False when they differ, a run fails, or EDF is slower per sample
// or needs more memory than format 16 (and more than 8 MiB).
bool measureedf(const std::string& leadexport, const std::string& name, const fs::path& work,
                int processor) {
  const std::string edf = name + ".edf";
  std::printf("\nEDF, 1 signal, 100,000,000 samples (%s, 200 MB), against format 16 (%s.dat)\n",
              edf.c_str(), name.c_str());
  const Run check =
      runpinned({"/bin/sh", "-c",
                 "a=$('" + leadexport + "' --digital " + edf + " 0 | cksum) && b=$('" + leadexport +
                     "' --digital " + name + " 0 | cksum) && echo \"$a\" && test \"$a\" = \"$b\""},
                work, processor, -1, "/dev/null");
  std::printf("  output of leadexport --digital: %s\n",
              check.status == 0 ? "identical for both" : "DIFFERENT");
  const std::vector<std::vector<std::string>> commands = {{leadexport, "--digital", name, "0"},
                                                          {leadexport, "--digital", edf, "0"},
                                                          {leadexport, name, "0"},
                                                          {leadexport, edf, "0"}};
  const char* names[] = {"format 16 --digital", "EDF --digital", "format 16 (physical)",
                         "EDF (physical)"};
  constexpr int krounds = 5;
  std::vector<Run> best(commands.size(), Run{1e9, 0, 0});
  std::vector<double> ratios[2];
  for (int round = 0; round < krounds; ++round) {
    std::vector<double> seconds(commands.size(), 1e9);
    for (size_t k = 0; k < commands.size(); ++k) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        const Run run = runpinned(commands[k], work, processor, -1, "/dev/null");
        seconds[k] = std::min(seconds[k], run.seconds);
        best[k].seconds = std::min(best[k].seconds, run.seconds);
        best[k].peakkib = std::max(best[k].peakkib, run.peakkib);
        best[k].status = std::max(best[k].status, run.status);
      }
    }
    ratios[0].push_back(seconds[0] / seconds[1]);
    ratios[1].push_back(seconds[2] / seconds[3]);
  }
  bool met = check.status == 0;
  for (size_t k = 0; k < commands.size(); ++k) {
    std::printf("  %-22s best %.3f s (%.2f ns a sample), peak %5ld KiB", names[k], best[k].seconds,
                best[k].seconds * 10, best[k].peakkib);
    if (k % 2 == 1) {
      const double ratio = median(ratios[k / 2]);
      const bool reached = ratio >= 1 && best[k].peakkib <= std::max(best[k - 1].peakkib, 8192L);
      std::printf(", %.2fx format 16's speed (median of %d rounds; %.2fx to %.2fx)%s", ratio,
                  krounds, *std::min_element(ratios[k / 2].begin(), ratios[k / 2].end()),
                  *std::max_element(ratios[k / 2].begin(), ratios[k / 2].end()),
                  reached ? ", target met" : ", TARGET MISSED");
      met = met && reached;
    }
    std::printf("%s\n", best[k].status == 0 ? "" : " FAILED");
    met = met && best[k].status == 0;
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: exportbenchmark leadexport baseline212 baselineflac workdir\n", stderr);
    return 2;
  }
  const std::string leadexport = fs::absolute(argv[1]);
  const std::string baseline212 = fs::absolute(argv[2]);
  const std::string baselineflac = fs::absolute(argv[3]);
  const fs::path work = fs::absolute(argv[4]);
  fs::create_directories(work);
  if (!fs::exists(work / "half-hour.hea")) write212(work, "half-hour", 650'000);
  if (!fs::exists(work / "five-hours.hea")) write212(work, "five-hours", 6'500'000);
  if ((!fs::exists(work / "constant.hea") && !writeconstantflac(work, "constant", 5'600'000)) ||
      (!fs::exists(work / "flac.hea") && !writeflac(work, "flac", 6'500'000))) {
    std::fputs("exportbenchmark: cannot write a FLAC record\n", stderr);
    return 2;
  }

  if (!fs::exists(work / "hundred-million.hea")) writeedfpair(work, "hundred-million", 400'000);

  const int processor = std::max(sched_getcpu(), 0);
  std::printf("records in %s; every run on processor %d, output to /dev/null; %s build\n",
              work.c_str(), processor, BUILDTYPE);
  const auto exports = [&](Contender baseline, const std::string& record, bool targeted) {
    return std::vector<Contender>{
        std::move(baseline),
        {"leadexport --digital", {leadexport, "--digital", record, "0"}, targeted},
        {"leadexport (physical)", {leadexport, record, "0"}, targeted},
        {"leadexport --describe", {leadexport, "--describe", record, "0"}, false}};
  };
  const auto megabytes = [&](const char* file) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB",
                  static_cast<double>(fs::file_size(work / file)) / 1e6);
    return std::string(text);
  };
  bool met = true;
  met &= measure(
      "format 212, 2 signals, 650,000 frames (half-hour.dat, 1.95 MB), signal 0",
      exports({"baseline212", {baseline212, "half-hour.dat", "2", "0"}, false}, "half-hour", true),
      leadexport, "half-hour", work, processor);
  met &= measure("format 212, 2 signals, 6,500,000 frames (five-hours.dat, 19.5 MB), signal 0",
                 exports({"baseline212", {baseline212, "five-hours.dat", "2", "0"}, false},
                         "five-hours", true),
                 leadexport, "five-hours", work, processor);
  met &= measure(
      "format 508 (FLAC), 3 constant signals, 5,600,000 frames (constant.dat, " +
          megabytes("constant.dat") + "), signal 0",
      exports({"baselineflac", {baselineflac, "constant.dat", "0"}, false}, "constant", true),
      leadexport, "constant", work, processor);
  // Noisy signals keep libFLAC itself busy: its decoding alone bounds any exporter through it, and
  // that bound is below 5x of the loop around it. Measured, not a target.
  std::vector<Contender> noisy =
      exports({"baselineflac", {baselineflac, "flac.dat", "0"}, false}, "flac", false);
  noisy.push_back(
      {"libFLAC decoding alone", {baselineflac, "flac.dat", "0", "--decode-only"}, false});
  noisy.push_back(
      {"baseline212 on five-hours.dat", {baseline212, "five-hours.dat", "2", "0"}, false});
  met &= measure("format 516 (FLAC), 2 signals, 6,500,000 frames (flac.dat, " +
                     megabytes("flac.dat") + ", the samples of five-hours.dat), signal 0",
                 noisy, leadexport, "flac", work, processor);
  met &= measureedf(leadexport, "hundred-million", work, processor);
  std::printf("\ntargets (at least 5x the baseline and at most 8 MiB where a row says so): %s\n",
              met ? "met" : "NOT MET");
  return met ? 0 : 1;
}
