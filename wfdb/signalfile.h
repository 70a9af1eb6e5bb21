// The stored values of one signal of one signal file, read in chunks of the file: the plain byte
// formats here (signalfile.cc), the FLAC formats through libFLAC (flac.cc). Memory stays the same
// at any file length.
#pragma once

#include <memory>
#include <string>

#include "bytesource.h"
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
  // Starts fetching the values ahead of the first next() where their bytes are a round trip away.
  virtual void prefetch() {}
  // The number of the stored value next() hands out next: after a seek that failed, how many the
  // file held.
  long long position() const { return index_; }
  const std::string& error() const { return error_; }

 protected:
  long long index_ = 0;  // of the next value next() hands out
  std::string error_;
};

// Moves source past a preamble of bytes: by seeking, or by reading on a pipe. ended is set when
// the file ends within it (or it is longer than any file can be); false with why on a failure.
bool passpreamble(ByteSource& source, long long bytes, bool& ended, std::string& why);

// Opens path for the signal at place; null with why on failure.
std::unique_ptr<StoredValues> openstoredvalues(const std::string& path, const SignalPlace& place,
                                               std::string& why);

// The whole frames the file holds (all its signals present), judged from its size or, for FLAC,
// from the stream itself; -1 when that cannot be known before reading (a pipe, say, or a FLAC
// stream that does not decode to its end: reading then finds and names the damage).
long long storedframes(const std::string& path, const SignalPlace& place);

// What a FLAC signal file's stream information states.
struct FlacInfo {
  int channels = 0;
  int bits = 0;           // per sample
  long long samples = 0;  // per channel; 0 when it does not say
};
// The stream information of a FLAC signal file; false when that cannot be known without reading
// the data (not a regular file, or no stream information).
bool flacinfo(const std::string& path, long long byteoffset, FlacInfo& info);

// The bits a FLAC format's samples may have: 8, 16 or 24.
int flacbits(int format);

// FLAC streams: a stream decoder over a byte source.
std::unique_ptr<StoredValues> openflac(std::unique_ptr<ByteSource> source, const SignalPlace& place,
                                       std::string& why);
// The stream information at source's position; false when it does not start with a FLAC stream.
bool flacstreaminfo(ByteSource& source, FlacInfo& info);
// The samples per channel that the FLAC stream of a regular file, from byteoffset, decodes
// to: the stated count when its last block is found to end the stream there, else counted by
// decoding all of it, or the stated count where it is larger (the stream is cut short). -1 when
// the stream does not decode to its end.
long long flacsamples(ByteSource& source, long long byteoffset, const FlacInfo& info);

}  // namespace wfdb
