// A FLAC stream made by libFLAC's encoder in memory, for the tests and the fuzz target to write
// signal files of the FLAC formats with.
#pragma once

#include <FLAC/stream_encoder.h>

#include <string>
#include <vector>

// One channel per vector, all of the same length, at bits per sample, in blocks of blocksize
// (small, so that even a small fixture holds several). Empty when libFLAC refuses any step.
inline std::string flacstream(int bits, const std::vector<std::vector<int>>& channels,
                              unsigned blocksize) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  if (!encoder) return "";
  FLAC__stream_encoder_set_channels(encoder, static_cast<unsigned>(channels.size()));
  FLAC__stream_encoder_set_bits_per_sample(encoder, static_cast<unsigned>(bits));
  FLAC__stream_encoder_set_sample_rate(encoder, 1000);  // the stream's rate means nothing
  FLAC__stream_encoder_set_blocksize(encoder, blocksize);
  std::string out;
  const auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                        uint32_t, uint32_t, void* data) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  bool encoded = FLAC__stream_encoder_init_stream(encoder, write, nullptr, nullptr, nullptr,
                                                  &out) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  if (encoded) {
    std::vector<FLAC__int32> interleaved;
    for (size_t i = 0; i < channels[0].size(); ++i) {
      for (const auto& channel : channels) interleaved.push_back(channel[i]);
    }
    encoded = FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(),
                                                       static_cast<unsigned>(channels[0].size()));
    encoded = FLAC__stream_encoder_finish(encoder) && encoded;
  }
  FLAC__stream_encoder_delete(encoder);
  return encoded ? out : "";
}
