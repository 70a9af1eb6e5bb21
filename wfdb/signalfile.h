// The stored values of one signal of one signal file, read in chunks of the file: the plain byte
// formats here (signalfile.cc), the FLAC formats through libFLAC (flac.cc). Memory stays the same
// at any file length.
#pragma once

#include <memory>
#include <string>

#include "decoders.h"

namespace wfdb {

// Where a signal sits in its file.
struct SignalPlace {
  int format = 16;
  long long byteoffset = 0;  // the preamble before the first sample
  int framewidth = 1;        // samples of all the file's signals in one frame
  int position = 0;          // of the signal's first sample within a frame
  int samplesperframe = 1;   // of the signal
  int channel = 0;           // FLAC: the stream's channel that holds the signal
  int initialvalue = 0;      // format 8: the value the first difference starts from
};

class StoredValues {
 public:
  virtual ~StoredValues() = default;
  // Fills up to count of the signal's following stored values (format 8 already summed up).
  // Fewer only at the end of the file or on a read error, which error() then names.
  virtual size_t next(int* values, size_t count) = 0;
  // Moves ahead to stored value number index, counted from the file's first sample. False when
  // the file ends first.
  virtual bool seek(long long index);
  const std::string& error() const { return error_; }

 protected:
  long long index_ = 0;  // of the next value next() hands out
  std::string error_;
};

// Opens path for the signal at place; null with why on failure.
std::unique_ptr<StoredValues> openstoredvalues(const std::string& path, const SignalPlace& place,
                                               std::string& why);

// The whole frames the file holds (all its signals present), judged from its size or, for FLAC,
// its stream information; -1 when that cannot be known (a pipe, say). A FLAC stream that does not
// state its length is decoded to count it.
long long storedframes(const std::string& path, const SignalPlace& place);

// The channels a FLAC signal file's stream states; -1 when that cannot be known without reading
// the data (not a regular file, or no stream information).
int flacchannels(const std::string& path, long long byteoffset);

// FLAC streams: a stream decoder over a file descriptor.
std::unique_ptr<StoredValues> openflac(int fd, const SignalPlace& place, std::string& why);
// The channel count and samples per channel that a FLAC stream's first block states (0 when it
// does not say); false when fd does not start with a FLAC stream.
bool flacstreaminfo(int fd, int& channels, long long& samples);

}  // namespace wfdb
