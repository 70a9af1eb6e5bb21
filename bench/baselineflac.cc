// The straightforward exporter of a FLAC signal file that leadexport is measured against: libFLAC's
// stream decoder, printing the chosen channel's values with printf("%d\n") as each block arrives.
//
// usage: baselineflac file.dat channel
#include <FLAC/stream_decoder.h>

#include <cstdio>
#include <cstdlib>

namespace {

unsigned channel = 0;

FLAC__StreamDecoderWriteStatus printblock(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void*) {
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
    std::fputs("usage: baselineflac file.dat channel\n", stderr);
    return 1;
  }
  channel = static_cast<unsigned>(std::atoi(argv[2]));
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
