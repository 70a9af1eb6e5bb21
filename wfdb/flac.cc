// Formats 508, 516 and 524: the signal file is a FLAC stream, one channel per signal in header
// order, decoded block by block by libFLAC's stream decoder reading the file descriptor itself.
#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "signalfile.h"

namespace wfdb {
namespace {

class FlacValues : public StoredValues {
 public:
  FlacValues(int fd, int channel) : fd_(fd), channel_(channel) {}
  ~FlacValues() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
    close(fd_);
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
    while (true) {
      const ssize_t got = read(self.fd_, buffer, *bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        self.error_ = std::string("read error: ") + std::strerror(errno);
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
      }
      *bytes = static_cast<size_t>(got);
      return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                      : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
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

  int fd_;
  int channel_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  std::vector<int> block_;  // the signal's samples of the block decoded last
  size_t blockpos_ = 0;
  bool atend_ = false;
};

}  // namespace

std::unique_ptr<StoredValues> openflac(int fd, const SignalPlace& place, std::string& why) {
  if (place.byteoffset > 0 && lseek(fd, place.byteoffset, SEEK_SET) < 0) {
    why = std::string("cannot move past the preamble: ") + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  auto values = std::make_unique<FlacValues>(fd, place.channel);
  if (!values->start(why)) return nullptr;
  return values;
}

bool flacstreaminfo(int fd, int& channels, long long& samples) {
  // "fLaC", a metadata block header of type 0 (STREAMINFO), then its 34 bytes.
  unsigned char head[42];
  size_t have = 0;
  while (have < sizeof head) {
    const ssize_t got = read(fd, head + have, sizeof head - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  if (std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7f) != 0) return false;
  const unsigned char* info = head + 8;
  channels = ((info[12] >> 1) & 0x07) + 1;
  samples = static_cast<long long>(info[13] & 0x0f) << 32 | static_cast<long long>(info[14]) << 24 |
            info[15] << 16 | info[16] << 8 | info[17];
  return true;
}

}  // namespace wfdb
