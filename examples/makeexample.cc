// Makes the example record from nothing: one minute at 250 Hz of a synthetic ECG and a synthetic
// arterial blood pressure, both on a slowly wandering baseline, with a heart rate that rises from
// 60 to 90 beats per minute and falls again. Writes, into the directory given:
//   example.hea       the WFDB header
//   example.dat       the two signals, format 16 (16-bit little-endian, interleaved)
//   example-ecg.txt   the ECG in millivolts, one value per line, as trendstrip reads it
//   example.atr       the beat labels: a header note, a rhythm mark, then an N at each R peak
// Only the four basic operations of single precision are used, so the files come out the same,
// byte for byte, wherever this runs.
//
// usage: makeexample directory
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kfrequency = 250;
constexpr int ksamples = 60 * kfrequency;
constexpr int kecggain = 200;   // ADC units per millivolt
constexpr int kabpgain = 20;    // ADC units per mmHg

// A smooth pulse, 1 at x = 0 and 0 from |x| = 1 on.
float bump(float x) {
  if (x <= -1 || x >= 1) return 0;
  const float u = 1 - x * x;
  return u * u;
}

// A sine-like wave of period 1 in t, from parabolas.
float wave(float t) {
  const float phase = t - static_cast<float>(static_cast<int>(t));  // t >= 0
  const float half = phase < 0.5f ? phase : phase - 0.5f;
  const float arch = 16 * half * (0.5f - half);
  return phase < 0.5f ? arch : -arch;
}

// Samples between beats: 250 (60 per minute) at the start and end, 167 (90 per minute) at 30 s.
int beatinterval(int sample) {
  const int fromcentre = std::abs(sample - ksamples / 2);
  return 167 + 83 * fromcentre / (ksamples / 2);
}

int16_t toadc(float value, int gain) {
  const float scaled = value * static_cast<float>(gain);
  return static_cast<int16_t>(scaled < 0 ? scaled - 0.5f : scaled + 0.5f);
}

bool writefile(const std::string& path, const std::string& content) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: makeexample directory\n", stderr);
    return 1;
  }
  const std::string directory = argv[1];

  std::vector<int> beats;  // the sample of each R peak
  for (int beat = 100; beat < ksamples + 250; beat += beatinterval(beat)) beats.push_back(beat);

  std::vector<int16_t> ecg(ksamples), abp(ksamples);
  for (int i = 0; i < ksamples; ++i) {
    const float seconds = static_cast<float>(i) / kfrequency;
    float millivolts = 0.25f * wave(seconds / 7) + 0.1f * wave(seconds / 2.9f + 0.3f);
    float mmhg = 92 + 6 * wave(seconds / 11 + 0.6f);
    for (int beat : beats) {
      const float t = static_cast<float>(i - beat);  // samples from the R peak
      if (t < -60 || t > 160) continue;
      const float strength = 0.9f + 0.3f * static_cast<float>(beatinterval(beat) < 200);
      millivolts += 0.12f * bump((t + 45) / 15)                // P wave
                    - 0.15f * bump((t + 7) / 4)                // Q
                    + 1.1f * strength * bump(t / 5)            // R
                    - 0.25f * bump((t - 7) / 4)                // S
                    + 0.3f * bump((t - 65) / 25);              // T wave
      mmhg += 32 * strength * bump((t - 45) / 28) + 6 * bump((t - 95) / 14);  // systole, notch
    }
    ecg[i] = toadc(millivolts, kecggain);
    abp[i] = toadc(mmhg, kabpgain);
  }

  std::string samples, text;
  int ecgchecksum = 0, abpchecksum = 0;
  for (int i = 0; i < ksamples; ++i) {
    for (int16_t value : {ecg[i], abp[i]}) {
      samples += static_cast<char>(static_cast<uint16_t>(value) & 0xff);
      samples += static_cast<char>(static_cast<uint16_t>(value) >> 8);
    }
    ecgchecksum += ecg[i];
    abpchecksum += abp[i];
    const int microvolts = std::abs(ecg[i]) * 1000 / kecggain;  // exact: 1000 / 200 = 5
    char line[32];
    std::snprintf(line, sizeof line, "%s%d.%03d\n", ecg[i] < 0 ? "-" : "", microvolts / 1000,
                  microvolts % 1000);
    text += line;
  }
  auto checksum16 = [](int sum) { return static_cast<int>(static_cast<int16_t>(sum & 0xffff)); };
  char header[512];
  std::snprintf(header, sizeof header,
                "example 2 %d %d 14:30:00 17/12/2026\n"
                "example.dat 16 %d/mV 16 0 %d %d 0 ECG\n"
                "example.dat 16 %d/mmHg 16 0 %d %d 0 ABP\n"
                "# A synthetic record made by examples/makeexample.cc.\n",
                kfrequency, ksamples, kecggain, ecg[0], checksum16(ecgchecksum), kabpgain, abp[0],
                checksum16(abpchecksum));

  // MIT annotation words: code in the top 6 bits, samples since the previous one in the low 10.
  std::string labels;
  auto word = [&labels](int code, int number) {
    labels += static_cast<char>(number & 0xff);
    labels += static_cast<char>(code << 2 | number >> 8);
  };
  auto aux = [&](const std::string& text) {
    word(63, static_cast<int>(text.size()));
    labels += text;
    if (text.size() % 2) labels += '\0';
  };
  word(22, 0);  // a note at time 0: the annotator's header
  aux("## beat labels of the example record, one N at each R peak");
  int previous = 0;
  for (size_t i = 0; i < beats.size() && beats[i] < ksamples; ++i) {
    if (i == 0) {
      word(28, beats[0]);  // a rhythm change: normal sinus rhythm from the first beat
      aux("(N");
      word(1, 0);
    } else {
      word(1, beats[i] - previous);
    }
    previous = beats[i];
  }
  word(0, 0);

  if (!writefile(directory + "/example.atr", labels) ||
      !writefile(directory + "/example.hea", header) ||
      !writefile(directory + "/example.dat", samples) ||
      !writefile(directory + "/example-ecg.txt", text)) {
    std::fprintf(stderr, "makeexample: %s: cannot write the example files\n", directory.c_str());
    return 1;
  }
  return 0;
}
