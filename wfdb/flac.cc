// Formats 508, 516 and 524: the signal file is a FLAC stream, one channel per signal in header
// order, decoded block by block by libFLAC's stream decoder reading the byte source itself.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "signalfile.h"

namespace wfdb {
namespace {

std::string widthmessage(int bits, int most) {
  return "FLAC stream: " + std::to_string(bits) + " bits per sample, more than the format's " +
         std::to_string(most);
}

class FlacValues : public StoredValues {
 public:
  FlacValues(std::unique_ptr<ByteSource> source, int channel, int bits)
      : source_(std::move(source)), channel_(channel), bits_(bits) {}
  ~FlacValues() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }

  bool start(std::string& why) {
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) {
      why = "out of memory for the FLAC decoder";
      return false;
    }
    FLAC__stream_decoder_set_md5_checking(decoder_, false);
    const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
        decoder_, readbytes, nullptr, nullptr, nullptr, nullptr, writeblock, nullptr, failed, this);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      why = std::string("FLAC decoder: ") + FLAC__StreamDecoderInitStatusString[status];
      return false;
    }
    return true;
  }

  size_t next(int* values, size_t count) override {
    size_t produced = 0;
    while (produced < count) {
      if (blockpos_ == block_.size()) {
        block_.clear();
        blockpos_ = 0;
        if (!error_.empty() || atend_) break;
        if (!FLAC__stream_decoder_process_single(decoder_) && error_.empty()) {
          error_ = "FLAC stream: decoding failed";
        }
        if (!error_.empty()) {
          // A damaged block may still come out, as silence: it is not the signal.
          block_.clear();
          break;
        }
        if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) {
          atend_ = true;
        }
        continue;
      }
      const size_t n = std::min(count - produced, block_.size() - blockpos_);
      std::memcpy(values + produced, block_.data() + blockpos_, n * sizeof(int));
      produced += n;
      blockpos_ += n;
    }
    index_ += static_cast<long long>(produced);
    return produced;
  }

 private:
  static FLAC__StreamDecoderReadStatus readbytes(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* data) {
    FlacValues& self = *static_cast<FlacValues*>(data);
    // Once the decoder has reported damage, nothing more is read: on data that is not FLAC at all
    // (zeros, say) it would otherwise search for a frame to the end of an endless file.
    if (!self.error_.empty()) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    const long long got = self.source_->read(buffer, *bytes);
    if (got < 0) {
      self.error_ = self.source_->error();
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderWriteStatus writeblock(const FLAC__StreamDecoder*,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
    FlacValues& self = *static_cast<FlacValues*>(data);
    if (frame->header.channels <= static_cast<unsigned>(self.channel_)) {
      self.error_ = "FLAC stream: a block has " + std::to_string(frame->header.channels) +
                    " channels, the signal is in channel " + std::to_string(self.channel_ + 1);
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (frame->header.bits_per_sample > static_cast<unsigned>(self.bits_)) {
      self.error_ = widthmessage(static_cast<int>(frame->header.bits_per_sample), self.bits_);
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const FLAC__int32* samples = buffer[self.channel_];
    self.block_.assign(samples, samples + frame->header.blocksize);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void failed(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                     void* data) {
    FlacValues& self = *static_cast<FlacValues*>(data);
    if (self.error_.empty()) {
      self.error_ = std::string("FLAC stream: ") + FLAC__StreamDecoderErrorStatusString[status];
    }
  }

  std::unique_ptr<ByteSource> source_;
  int channel_;
  int bits_;  // the most the format holds
  FLAC__StreamDecoder* decoder_ = nullptr;
  std::vector<int> block_;  // the signal's samples of the block decoded last
  size_t blockpos_ = 0;
  bool atend_ = false;
};

}  // namespace

std::unique_ptr<StoredValues> openflac(std::unique_ptr<ByteSource> source, const SignalPlace& place,
                                       std::string& why) {
  bool ended = false;
  if (!passpreamble(*source, place.byteoffset, ended, why)) return nullptr;
  // A preamble past the end leaves no stream to read, which reading then reports (a pipe that
  // ended is at its end already).
  if (ended) {
    if (const long long end = source->size(); end >= 0) source->seek(end);
  }
  auto values =
      std::make_unique<FlacValues>(std::move(source), place.channel, flacbits(place.format));
  if (!values->start(why)) return nullptr;
  return values;
}

int flacbits(int format) { return format == 508 ? 8 : format == 516 ? 16 : 24; }

bool flacstreaminfo(ByteSource& source, FlacInfo& info) {
  // "fLaC", a metadata block header of type 0 (STREAMINFO), then its 34 bytes.
  unsigned char head[42];
  size_t have = 0;
  while (have < sizeof head) {
    const long long got = source.read(head + have, sizeof head - have);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  if (std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7f) != 0) return false;
  // After the block sizes (4 bytes) and frame sizes (6): 20 bits of sample rate, 3 of channels
  // less one, 5 of bits per sample less one, 36 of samples per channel.
  const unsigned char* fields = head + 8 + 10;
  info.channels = ((fields[2] >> 1) & 0x07) + 1;
  info.bits = ((fields[2] & 0x01) << 4 | fields[3] >> 4) + 1;
  info.samples = static_cast<long long>(fields[3] & 0x0f) << 32 |
                 static_cast<long long>(fields[4]) << 24 | fields[5] << 16 | fields[6] << 8 |
                 fields[7];
  return true;
}

namespace {

// Decodes a stream from a regular file, where it may seek, only to count its samples.
class FlacCounter {
 public:
  FlacCounter(ByteSource& source, long long byteoffset)
      : source_(source), byteoffset_(byteoffset) {}
  ~FlacCounter() {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }

  bool start() {
    if (source_.seek(byteoffset_) != 0) return false;
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) return false;
    FLAC__stream_decoder_set_md5_checking(decoder_, false);
    return FLAC__stream_decoder_init_stream(decoder_, readbytes, seekto, tellat, lengthof, atend,
                                            counted, nullptr, failed,
                                            this) == FLAC__STREAM_DECODER_INIT_STATUS_OK;
  }

  // Whether the block that holds sample `last` is the stream's last, and the stream ends cleanly
  // after it: the stated count is then the true one, found without decoding the rest.
  bool endsafter(long long last) {
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_)) return false;
    seeking_ = true;
    const bool found =
        FLAC__stream_decoder_seek_absolute(decoder_, static_cast<FLAC__uint64>(last)) != 0;
    seeking_ = false;
    if (!found || damaged_) return false;
    samples_ = 0;
    return FLAC__stream_decoder_process_single(decoder_) && !damaged_ && samples_ == 0 &&
           FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM;
  }

  // Every sample of the stream from its start; -1 on damage.
  long long count() {
    if (!FLAC__stream_decoder_reset(decoder_) || source_.seek(byteoffset_) != 0) return -1;
    damaged_ = false;
    samples_ = 0;
    if (!FLAC__stream_decoder_process_until_end_of_stream(decoder_) || damaged_) return -1;
    return samples_;
  }

 private:
  static FlacCounter& of(void* data) { return *static_cast<FlacCounter*>(data); }

  static FLAC__StreamDecoderReadStatus readbytes(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 size_t* bytes, void* data) {
    FlacCounter& self = of(data);
    if (self.damaged_ && !self.seeking_) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    const long long got = self.source_.read(buffer, *bytes);
    if (got < 0) {
      self.damaged_ = true;
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(got);
    return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                    : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus seekto(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                              void* data) {
    FlacCounter& self = of(data);
    if (offset > static_cast<FLAC__uint64>(LLONG_MAX - self.byteoffset_) ||
        self.source_.seek(self.byteoffset_ + static_cast<long long>(offset)) != 0) {
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus tellat(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                              void* data) {
    FlacCounter& self = of(data);
    const long long at = self.source_.tell();
    if (at < self.byteoffset_) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at - self.byteoffset_);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus lengthof(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                  void* data) {
    FlacCounter& self = of(data);
    const long long size = self.source_.size();
    if (size < self.byteoffset_) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<FLAC__uint64>(size - self.byteoffset_);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool atend(const FLAC__StreamDecoder*, void* data) {
    FlacCounter& self = of(data);
    const long long size = self.source_.size();
    return size < 0 || self.source_.tell() >= size;
  }
  static FLAC__StreamDecoderWriteStatus counted(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const[], void* data) {
    of(data).samples_ += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void failed(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    // While seeking, the search lands inside blocks; that is not damage.
    if (!of(data).seeking_) of(data).damaged_ = true;
  }

  ByteSource& source_;
  long long byteoffset_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  long long samples_ = 0;
  bool seeking_ = false;
  bool damaged_ = false;
};

}  // namespace

long long flacsamples(ByteSource& source, long long byteoffset, const FlacInfo& info) {
  FlacCounter counter(source, byteoffset);
  if (!counter.start()) return -1;
  if (info.samples > 0 && counter.endsafter(info.samples - 1)) return info.samples;
  // A stream that holds fewer samples than it states was cut short: the stated count lets reading
  // find that.
  const long long counted = counter.count();
  return counted < 0 ? -1 : std::max(counted, info.samples);
}

}  // namespace wfdb
