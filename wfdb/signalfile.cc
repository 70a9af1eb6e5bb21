// Reading the plain byte formats in chunks: decode every sample of a chunk, then keep the signal's.
#include "signalfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace wfdb {
namespace {

// Bytes read at once: a multiple of every format's block size (1, 2, 3 and 4 bytes), near
// 64 KiB. They are decoded a few thousand samples at a time, which stay in the processor's cache.
constexpr size_t kchunkbytes = 12 * 5461;
constexpr size_t krawsamples = 4096;

class ByteValues : public StoredValues {
 public:
  ByteValues(std::unique_ptr<ByteSource> source, const SampleFormat& format,
             const SignalPlace& place)
      : source_(std::move(source)),
        format_(format),
        place_(place),
        bytes_(new unsigned char[kchunkbytes + 4]),
        raw_(new int[krawsamples]),
        accumulator_(static_cast<unsigned>(place.initialvalue)) {}
  size_t next(int* values, size_t count) override {
    size_t produced = 0;
    const int width = place_.framewidth, first = place_.position;
    const unsigned spf = static_cast<unsigned>(place_.samplesperframe);
    while (produced < count) {
      if (rawpos_ == rawcount_ && !refill()) break;
      if (droppedraw_ > 0) {
        const size_t drop = std::min<long long>(droppedraw_, rawcount_ - rawpos_);
        rawpos_ += drop;
        droppedraw_ -= static_cast<long long>(drop);
        continue;
      }
      if (width == 1) {
        const size_t n = std::min(count - produced, rawcount_ - rawpos_);
        std::memcpy(values + produced, raw_.get() + rawpos_, n * sizeof(int));
        produced += n;
        rawpos_ += n;
        continue;
      }
      const int* raw = raw_.get();
      size_t pos = rawpos_;
      int phase = phase_;
      if (spf == 1) {
        // One sample a frame: straight to it, then a frame's width at a time.
        size_t at = pos + static_cast<size_t>((first - phase + width) % width);
        while (at < rawcount_ && produced < count) {
          values[produced++] = raw[at];
          at += static_cast<size_t>(width);
        }
        // Just past the last sample taken when the caller has enough, else the chunk's end.
        pos = produced == count ? at - static_cast<size_t>(width) + 1 : rawcount_;
        phase_ = static_cast<int>((phase + (pos - rawpos_)) % static_cast<size_t>(width));
        rawpos_ = pos;
        continue;
      }
      // Several samples a frame lie side by side (all of a data record's, in EDF): a run of them
      // at a time, and the other signals' runs passed over whole.
      while (pos < rawcount_ && produced < count) {
        const int offset = phase - first;
        size_t n;
        if (offset >= 0 && static_cast<unsigned>(offset) < spf) {
          n = std::min({static_cast<size_t>(spf) - static_cast<size_t>(offset), rawcount_ - pos,
                        count - produced});
          std::memcpy(values + produced, raw + pos, n * sizeof(int));
          produced += n;
        } else {
          n = std::min(static_cast<size_t>(offset < 0 ? -offset : width - phase), rawcount_ - pos);
        }
        pos += n;
        phase += static_cast<int>(n);
        if (phase == width) phase = 0;
      }
      rawpos_ = pos;
      phase_ = phase;
    }
    if (format_.differences) {
      // Each stored byte is the step from the signal's previous sample; the sum wraps as an int.
      unsigned sum = accumulator_;
      for (size_t i = 0; i < produced; ++i) {
        sum += static_cast<unsigned>(values[i]);
        values[i] = static_cast<int>(sum);
      }
      accumulator_ = sum;
    }
    index_ += static_cast<long long>(produced);
    return produced;
  }

  bool seek(long long index) override {
    if (format_.differences || index <= index_) return StoredValues::seek(index);
    const long long frame = index / place_.samplesperframe;
    long long raw, byte;
    // A value past any file's end (a huge --from on a pipe, say) is not there to find.
    if (__builtin_mul_overflow(frame, static_cast<long long>(place_.framewidth), &raw) ||
        __builtin_mul_overflow(raw / format_.blocksamples,
                               static_cast<long long>(format_.blockbytes), &byte) ||
        __builtin_add_overflow(byte, place_.byteoffset, &byte)) {
      return false;
    }
    if (source_->seek(byte) != 0) return StoredValues::seek(index);
    bytepos_ = bytecount_ = 0;
    rawpos_ = rawcount_ = 0;
    atend_ = false;
    droppedraw_ = raw % format_.blocksamples;
    phase_ = 0;
    index_ = frame * place_.samplesperframe;
    return StoredValues::seek(index);
  }

  bool start() { return passpreamble(*source_, place_.byteoffset, atend_, error_); }
  void prefetch() override { source_->prefetch(); }

 private:
  // Decodes the next samples into raw_, reading more of the file when fewer than a block's bytes
  // are left; false at the end of the file or on a read error.
  bool refill() {
    rawpos_ = rawcount_ = 0;
    const size_t blockbytes = static_cast<size_t>(format_.blockbytes);
    const size_t blocksamples = static_cast<size_t>(format_.blocksamples);
    for (;;) {
      const size_t blocks =
          std::min((bytecount_ - bytepos_) / blockbytes, krawsamples / blocksamples);
      if (blocks > 0) {
        format_.decode(bytes_.get() + bytepos_, blocks, raw_.get());
        bytepos_ += blocks * blockbytes;
        rawcount_ = blocks * blocksamples;
        return true;
      }
      if (atend_) return false;
      // Less than a block is left: it moves to the front, and the file fills the rest.
      const size_t carried = bytecount_ - bytepos_;
      std::memmove(bytes_.get(), bytes_.get() + bytepos_, carried);
      bytepos_ = 0;
      bytecount_ = carried;
      const long long got = source_->read(bytes_.get() + carried, kchunkbytes - carried);
      if (got < 0) {
        error_ = source_->error();
        atend_ = true;
        return false;
      }
      if (got == 0) {
        atend_ = true;
        // A last block cut short may still hold whole samples (the odd tail of format 212).
        const int tail = format_.tailsamples[carried];
        bytecount_ = 0;
        if (tail == 0) return false;
        std::memset(bytes_.get() + carried, 0, blockbytes - carried);
        format_.decode(bytes_.get(), 1, raw_.get());
        rawcount_ = static_cast<size_t>(tail);
        return true;
      }
      bytecount_ += static_cast<size_t>(got);
    }
  }

  std::unique_ptr<ByteSource> source_;
  const SampleFormat& format_;
  SignalPlace place_;
  // Left unfilled until read into: a page of memory costs only once it is used, and a short file
  // uses few.
  std::unique_ptr<unsigned char[]> bytes_;
  std::unique_ptr<int[]> raw_;          // every sample of the chunk, all signals
  size_t bytepos_ = 0, bytecount_ = 0;  // the bytes read but not yet decoded
  size_t rawpos_ = 0, rawcount_ = 0;
  long long droppedraw_ = 0;  // samples before the signal's frame, after a seek into a block
  int phase_ = 0;             // position within its frame of raw_[rawpos_]
  bool atend_ = false;
  unsigned accumulator_;
};

}  // namespace

bool passpreamble(ByteSource& source, long long bytes, bool& ended, std::string& why) {
  if (bytes == 0) return true;
  const int number = source.seek(bytes);
  if (number == 0) return true;
  if (number == EINVAL || number == EOVERFLOW) {
    // Longer than any file can be: the file holds no sample, and reading says so.
    ended = true;
    return true;
  }
  if (number == ESPIPE) {
    // A pipe: the preamble is read and let go.
    char scratch[4096];
    while (bytes > 0) {
      const long long got =
          source.read(scratch, static_cast<size_t>(std::min<long long>(bytes, sizeof scratch)));
      if (got < 0) {
        why = "cannot move past the preamble: " + source.error();
        return false;
      }
      if (got == 0) {
        ended = true;
        return true;
      }
      bytes -= got;
    }
    if (bytes == 0) return true;
  }
  why = std::string("cannot move past the preamble: ") + std::strerror(number);
  return false;
}

bool StoredValues::seek(long long index) {
  int scratch[4096];
  while (index_ < index) {
    const size_t want = static_cast<size_t>(std::min<long long>(index - index_, 4096));
    if (next(scratch, want) < want) return false;
  }
  return true;
}

std::unique_ptr<StoredValues> openstoredvalues(const std::string& path, const SignalPlace& place,
                                               std::string& why) {
  const SampleFormat* format = sampleformat(place.format);
  if (!format && !isflacformat(place.format)) {
    why = "format " + std::to_string(place.format) + " holds no samples";
    return nullptr;
  }
  std::unique_ptr<ByteSource> source = openbytes(path, why);
  if (!source) {
    if (why.empty()) why = std::strerror(errno);
    return nullptr;
  }
  if (!format) return openflac(std::move(source), place, why);
  auto values = std::make_unique<ByteValues>(std::move(source), *format, place);
  if (!values->start()) {
    why = values->error();
    return nullptr;
  }
  return values;
}

long long storedframes(const std::string& path, const SignalPlace& place) {
  if (isurl(path)) {
    // The size the server states: a FLAC stream's samples are known only by decoding it, which
    // reading does.
    const SampleFormat* format = sampleformat(place.format);
    long long size;
    std::string why;
    if (!format || !remotesize(path, size, why) || size < 0) return -1;
    return samplesinbytes(*format, size - place.byteoffset) / place.framewidth;
  }
  // Only a regular file is opened here: a reader that opens and closes a pipe could cost its
  // writer the data.
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  std::string why;
  const std::unique_ptr<ByteSource> source = openbytes(path, why);
  if (!source) return -1;
  long long frames = -1;
  if (const long long size = source->size(); size >= 0) {
    const long long bytes = size - place.byteoffset;
    if (const SampleFormat* format = sampleformat(place.format)) {
      frames = samplesinbytes(*format, bytes) / place.framewidth;
    } else if (isflacformat(place.format)) {
      FlacInfo info;
      if (bytes <= 0) {
        frames = 0;
      } else if (source->seek(place.byteoffset) == 0 && flacstreaminfo(*source, info)) {
        // The stream information's count is taken only once the stream is seen to end there.
        const long long samples = flacsamples(*source, place.byteoffset, info);
        frames = samples < 0 ? -1 : samples / place.samplesperframe;
      }
      // Otherwise not a FLAC stream, or a damaged one: reading finds where and says so.
    }
  }
  return frames;
}

bool flacinfo(const std::string& path, long long byteoffset, FlacInfo& info) {
  struct stat status;
  if (isurl(path) || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  std::string why;
  const std::unique_ptr<ByteSource> source = openbytes(path, why);
  return source && source->seek(byteoffset) == 0 && flacstreaminfo(*source, info);
}

}  // namespace wfdb
