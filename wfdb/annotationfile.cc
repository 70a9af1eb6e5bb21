// Opening a record's annotations: a file of the record's annotator read through its byte source
// (a local file, a pipe or a web server) in chunks, or an EDF+ record's annotation signals read
// data record by data record.
#include "annotationfile.h"

#include <cerrno>
#include <cstring>

#include "bytesource.h"
#include "edfrecord.h"

namespace wfdb {
namespace {

// Adds up the signals' sizes to find where each annotation signal starts in a data record, then
// gives edfannotations a callback that joins those pieces, in header order, for whichever data
// record it asks for.
std::unique_ptr<AnnotationReader> edfrecordannotations(const Record& record, FileAccess& files,
                                                       bool& notfound, std::string& error) {
  const EdfRecord& edf = *record.edf;
  // Where each annotation signal lies within a data record.
  std::vector<std::pair<long long, long long>> places;
  // Every signal advances the offset, not only annotation signals: with 2-byte samples, a signal
  // of 250 samples followed by an annotation signal of 30 gives the place (500, 60).
  long long at = 0;
  for (const EdfSignal& signal : edf.header.signals) {
    const long long bytes = signal.samplesperrecord * edf.header.samplebytes();
    if (signal.annotations) places.emplace_back(at, bytes);
    at += bytes;
  }
  if (!edf.header.plus || places.empty()) {
    notfound = true;
    error = "annotator edf: the file has no annotation signal";
    return nullptr;
  }
  // The callback shares ownership of this copy, so it stays valid after record is gone; files is
  // captured by reference and must outlive the returned reader.
  auto file = std::make_shared<const EdfRecord>(edf);
  auto read = [file, places, &files](long long index, std::string& bytes, std::string& why) {
    bytes.clear();
    std::string part;
    for (const auto& [offset, size] : places) {
      long long filesize = 0;
      const long long from = file->header.headerbytes + index * file->header.recordbytes + offset;
      // Cleared so that a part that comes back short with errno still 0 is reported as cut short,
      // not with a stale error's text.
      errno = 0;
      if (!files.readpart(file->path, from, static_cast<size_t>(size), part, filesize) ||
          static_cast<long long>(part.size()) < size) {
        why = part.size() < static_cast<size_t>(size) && errno == 0
                  ? "cut short"
                  : std::string("cannot be read: ") + std::strerror(errno);
        return false;
      }
      bytes += part;
    }
    return true;
  };
  return edfannotations(read, edf.wholerecords, edf.records, edf.start, record.frequency);
}

}  // namespace

AnnotationBytes bytesfrom(std::unique_ptr<ByteSource> source) {
  // std::function needs a copyable callable, which a lambda holding a unique_ptr is not; the
  // source closes with the last copy.
  std::shared_ptr<ByteSource> owned = std::move(source);
  return [owned](char* buffer, size_t size, std::string& why) -> long long {
    const long long got = owned->read(buffer, size);
    if (got < 0) why = owned->error();
    return got;
  };
}

std::unique_ptr<AnnotationReader> openannotations(const Record& record, std::string_view annotator,
                                                  const std::vector<std::string>& path,
                                                  FileAccess& files, bool& notfound,
                                                  std::string& error) {
  notfound = false;
  // A slash would turn the name into a path leading to another directory.
  if (annotator.empty() || annotator.find('/') != std::string_view::npos) {
    notfound = true;
    error = "annotator '" + std::string(annotator) + "': not an annotator's name";
    return nullptr;
  }
  if (record.edf && annotator == kedfannotator)
    return edfrecordannotations(record, files, notfound, error);
  std::string name = record.name;
  // An EDF file's suffix stays in the name: night.edf with annotator qrs gives night.edf.qrs.
  if (record.edf) name = record.edf->filename;
  const std::string filename = name + "." + std::string(annotator);
  std::string remote;  // why a server did not give the file
  const auto place = findsignalfile(filename, record.signaldirectory, path, files, &remote);
  if (!place) {
    notfound = true;
    error =
        remote.empty() ? "annotator " + std::string(annotator) + ": no file " + filename : remote;
    return nullptr;
  }
  std::string why;
  std::unique_ptr<ByteSource> source = openbytes(*place, why);
  if (!source) {
    // A file that disappears between the search and the opening still counts as absent; other
    // errors, such as denied permission, leave notfound false.
    notfound = errno == ENOENT;
    error = why.empty() ? *place + ": " + std::strerror(errno) : why;
    return nullptr;
  }
  return mitannotations(bytesfrom(std::move(source)), record.frequency);
}

}  // namespace wfdb
