// The straightforward exporter of a FLAC signal file: libFLAC's stream decoder, printing the chosen
// channel's values with printf("%d\n") as each block arrives. With --decode-only it prints
// nothing: the time libFLAC's decoding takes alone, which no exporter through libFLAC can beat.
//
// usage: baselineflac file.dat channel [--decode-only]
#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

unsigned channel = 0;
bool decodeonly = false;

FLAC__StreamDecoderWriteStatus printblock(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void*) {
  if (decodeonly) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  for (unsigned i = 0; i < frame->header.blocksize; ++i) std::printf("%d\n", buffer[channel][i]);
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void nometadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}

void failed(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
  std::fprintf(stderr, "baselineflac: %s\n", FLAC__StreamDecoderErrorStatusString[status]);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: baselineflac file.dat channel [--decode-only]\n", stderr);
    return 1;
  }
  channel = static_cast<unsigned>(std::atoi(argv[2]));
  decodeonly = argc > 3 && std::string_view(argv[3]) == "--decode-only";
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder || FLAC__stream_decoder_init_file(decoder, argv[1], printblock, nometadata, failed,
                                                 nullptr) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::fprintf(stderr, "baselineflac: cannot open %s\n", argv[1]);
    return 1;
  }
  const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder);
  FLAC__stream_decoder_delete(decoder);
  return decoded && std::fflush(stdout) == 0 ? 0 : 1;
}
