// Files on web servers, through libcurl: a signal file is fetched in ranges of a few MiB, the next
// one while the last is decoded, into a buffer of fixed size; a server that ignores Range streams
// the whole file through the same buffer. Every read has a connect and a stall timeout, a broken
// transfer is resumed from the byte reached, and every failure names the URL and its cause.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bytesource.h"

namespace wfdb::http {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked for at once: 2 MiB first, twice as many with each range that arrives whole, up to
// 64 MiB, so that a long read spends few round trips on asking. The buffer holds far fewer: a
// range streams through it, the server held back by TCP while the reader decodes.
constexpr long long krange = 2LL << 20;
constexpr long long kmostrange = 64LL << 20;
constexpr size_t kahead = 4 << 20;      // bytes fetched ahead of the reader, at most
constexpr long long kpart = 1LL << 20;  // the least asked for when parts of a file are read
constexpr int kattempts = 4;            // a transfer, and its resumes while none makes progress
constexpr long kredirects = 5;
// How often a wait on a server asks whether its caller gives it up.
constexpr std::chrono::milliseconds kwaitcheck(100);

std::atomic<bool (*)()> waitcheck{nullptr};

// Whether the caller gives up the wait it is in (Ctrl-C in the module).
bool givenup() {
  bool (*const check)() = waitcheck.load();
  return check && check();
}

// Seconds from an environment variable: a positive number, else the default.
double secondsfrom(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0) || value > 1e6) return fallback;
  return value;
}

struct Settings {
  double connect = secondsfrom("PHYSIOTRENDS_CONNECT_TIMEOUT", 10);
  double stall = secondsfrom("PHYSIOTRENDS_STALL_TIMEOUT", 30);
  std::string cabundle = std::getenv("CURL_CA_BUNDLE") ? std::getenv("CURL_CA_BUNDLE") : "";
};

const Settings& settings() {
  static const Settings values;
  return values;
}

std::string secondstext(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The scheme, host and port of a URL: its connections are kept for the next request there.
std::string serverof(const std::string& url) {
  const size_t start = url.find("://");
  const size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Idle transfer handles by server: each keeps its connection open for the next request, so that
// reading one record on one server uses one kept-alive connection.
class Pool {
 public:
  CURL* take(const std::string& server) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CURL*>& idle = idle_[server];
    if (idle.empty()) return curl_easy_init();
    CURL* handle = idle.back();
    idle.pop_back();
    return handle;
  }
  void give(const std::string& server, CURL* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[server].push_back(handle);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<CURL*>> idle_;
};

Pool& pool() {
  // Kept to the process's end, with its connections: worker threads of sources still being
  // destroyed may give handles back while static objects go.
  static Pool* handles = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Pool;
  }();
  return *handles;
}

// What the last reply's headers said (after redirects, of the last response).
struct Reply {
  long status = 0;
  std::string reason;
  std::string type;
  long long rangestart = -1, rangeend = -1, total = -1;  // Content-Range
  long long length = -1;                                 // Content-Length
};

std::string statustext(const Reply& reply) {
  std::string reason = reply.reason;
  if (reason.empty()) {
    static const std::map<long, const char*> reasons = {{400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {410, "Gone"},
                                                        {416, "Range Not Satisfiable"},
                                                        {429, "Too Many Requests"},
                                                        {500, "Internal Server Error"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"}};
    const auto known = reasons.find(reply.status);
    if (known != reasons.end()) reason = known->second;
  }
  return std::to_string(reply.status) + (reason.empty() ? "" : " " + reason);
}

bool startswithnocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

enum class Outcome {
  done,     // the reply's whole body was taken
  stopped,  // the taker asked to stop
  pastend,  // the range starts at or past the file's end (416)
  broken,   // the transfer broke: it may be resumed
  failed,   // no resume can help
};

// One GET of bytes first..last (last -1: to the end; first 0 and last -1: no Range at all), its
// body handed to take as it arrives, the bytes a server that ignores Range sends before first
// left out. take returns false to stop; stop() is asked now and then while waiting.
class Transfer {
 public:
  using Take = std::function<bool(const Reply&, const char*, size_t)>;
  Transfer(const std::string& url, long long first, long long last, Take take,
           std::function<bool()> stop)
      : url_(url), first_(first), last_(last), take_(std::move(take)), stop_(std::move(stop)) {}

  Outcome run() {
    const std::string server = serverof(url_);
    CURL* handle = pool().take(server);
    if (!handle) {
      why_ = "out of memory for the transfer";
      return Outcome::failed;
    }
    curl_easy_reset(handle);
    char errors[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kredirects);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings().connect * 1000));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "physiotrends");
    if (!settings().cabundle.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, settings().cabundle.c_str());
    }
    char range[64];
    if (first_ > 0 || last_ >= 0) {
      if (last_ >= 0) {
        std::snprintf(range, sizeof range, "%lld-%lld", first_, last_);
      } else {
        std::snprintf(range, sizeof range, "%lld-", first_);
      }
      curl_easy_setopt(handle, CURLOPT_RANGE, range);
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerline);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    lastbyte_ = Clock::now();
    const CURLcode code = curl_easy_perform(handle);
    pool().give(server, handle);
    return outcome(code, errors);
  }

  const Reply& reply() const { return reply_; }
  const std::string& why() const { return why_; }
  long long received() const { return received_; }  // body bytes handed to take

 private:
  // Replies of a server too busy for the moment: asked again, as a broken transfer is.
  static bool transient(long status) {
    return status == 429 || status == 502 || status == 503 || status == 504;
  }

  Outcome outcome(CURLcode code, const char* errors) {
    const std::string detail = *errors ? errors : curl_easy_strerror(code);
    // Found wrong in the reply itself.
    if (!why_.empty()) return transient(reply_.status) ? Outcome::broken : Outcome::failed;
    if (stopped_) return Outcome::stopped;
    if (stalled_) {
      why_ = "no data for " + secondstext(settings().stall);
      return Outcome::broken;
    }
    switch (code) {
      case CURLE_OK:
        if (reply_.status == 416) return Outcome::pastend;
        if (reply_.status >= 300 || (reply_.status != 200 && reply_.status != 206)) {
          why_ = statustext(reply_);
          return transient(reply_.status) ? Outcome::broken : Outcome::failed;
        }
        if (reply_.status == 206 && reply_.rangeend >= 0 &&
            received_ != reply_.rangeend - reply_.rangestart + 1) {
          why_ = "a reply of " + std::to_string(received_) + " bytes for a range of " +
                 std::to_string(reply_.rangeend - reply_.rangestart + 1);
          return Outcome::broken;
        }
        return Outcome::done;
      case CURLE_WRITE_ERROR:
        return Outcome::stopped;
      case CURLE_OPERATION_TIMEDOUT:
        why_ = "no connection within " + secondstext(settings().connect);
        return Outcome::broken;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CONNECT_ERROR: {
        std::string reason = detail;
        const std::string prefix = "SSL certificate problem: ";
        if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
        why_ = "certificate: " + reason;
        return Outcome::failed;
      }
      case CURLE_TOO_MANY_REDIRECTS:
        why_ = "more than " + std::to_string(kredirects) + " redirects";
        return Outcome::failed;
      case CURLE_UNSUPPORTED_PROTOCOL:
        if (detail.find("HTTP/0.9") != std::string::npos) {
          // Bytes where a reply should start: what a server sent past a body's stated length
          // on a kept connection. Asked again on a new one.
          why_ = "no HTTP reply: " + detail;
          return Outcome::broken;
        }
        why_ = "only http and https are followed: " + detail;
        return Outcome::failed;
      case CURLE_URL_MALFORMAT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        why_ = detail;
        return Outcome::failed;
      default:
        why_ = detail;
        return Outcome::broken;
    }
  }

  static size_t headerline(char* data, size_t size, size_t count, void* self) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    transfer.lastbyte_ = Clock::now();
    Reply& reply = transfer.reply_;
    if (startswithnocase(line, "http/")) {
      // A new response (after a redirect, or an interim one): what came before is not its.
      reply = Reply();
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        reply.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        if (line.size() > space + 5) reply.reason = trimmed(line.substr(space + 5));
      }
    } else if (startswithnocase(line, "content-type:")) {
      reply.type = trimmed(line.substr(13));
    } else if (startswithnocase(line, "content-length:")) {
      reply.length = std::strtoll(trimmed(line.substr(15)).c_str(), nullptr, 10);
    } else if (startswithnocase(line, "content-range:")) {
      const std::string value = trimmed(line.substr(14));
      long long a, b, total;
      if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) == 3) {
        reply.rangestart = a;
        reply.rangeend = b;
        reply.total = total;
      } else if (std::sscanf(value.c_str(), "bytes */%lld", &total) == 1) {
        reply.total = total;
      }
    }
    return size * count;
  }

  // The checks of a reply before its body is taken; false with why_ when it is not the file's.
  bool acceptable() {
    if (reply_.status != 200 && reply_.status != 206) {
      why_ = statustext(reply_);
      return false;
    }
    if (startswithnocase(reply_.type, "text/html")) {
      why_ = "an HTML page (" + reply_.type + ") where a data file should be";
      return false;
    }
    if (reply_.status == 206 && reply_.rangestart != first_) {
      why_ = "the server sent bytes from " + std::to_string(reply_.rangestart) + ", not from " +
             std::to_string(first_);
      return false;
    }
    if (reply_.status == 206 && reply_.length >= 0 && reply_.rangeend >= reply_.rangestart &&
        reply_.length != reply_.rangeend - reply_.rangestart + 1) {
      why_ = "a reply of " + std::to_string(reply_.length) + " bytes for a range of " +
             std::to_string(reply_.rangeend - reply_.rangestart + 1);
      return false;
    }
    // A server that ignores Range sends the file from its start: the bytes before first go.
    skip_ = reply_.status == 200 ? first_ : 0;
    return true;
  }

  static size_t body(char* data, size_t size, size_t count, void* self) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    size_t bytes = size * count;
    const size_t all = bytes;
    if (!transfer.checked_) {
      transfer.checked_ = true;
      if (!transfer.acceptable()) return 0;
    }
    if (transfer.skip_ > 0) {
      const size_t passed = static_cast<size_t>(std::min<long long>(transfer.skip_, bytes));
      transfer.skip_ -= static_cast<long long>(passed);
      data += passed;
      bytes -= passed;
    }
    if (bytes > 0) {
      if (!transfer.take_(transfer.reply_, data, bytes)) {
        transfer.stopped_ = true;
        return 0;
      }
      transfer.received_ += static_cast<long long>(bytes);
    }
    // Waiting for the reader to make room is not the server's stall.
    transfer.lastbyte_ = Clock::now();
    return all;
  }

  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    if (transfer.stop_ && transfer.stop_()) {
      transfer.stopped_ = true;
      return 1;
    }
    const std::chrono::duration<double> quiet = Clock::now() - transfer.lastbyte_;
    if (quiet.count() > settings().stall) {
      transfer.stalled_ = true;
      return 1;
    }
    return 0;
  }

  std::string url_;
  long long first_, last_;
  Take take_;
  std::function<bool()> stop_;
  Reply reply_;
  std::string why_;
  Clock::time_point lastbyte_;
  long long skip_ = 0;
  long long received_ = 0;
  bool checked_ = false;
  bool stopped_ = false;
  bool stalled_ = false;
};

// What each file's server stated its size to be when asked before reading (-1: it does not say),
// once per run: a source opened later holds the file to that size.
std::mutex sizemutex;
std::map<std::string, long long>& statedsizes() {
  static std::map<std::string, long long>* sizes = new std::map<std::string, long long>;
  return *sizes;
}

long long statedsize(const std::string& url) {
  std::lock_guard<std::mutex> lock(sizemutex);
  const auto known = statedsizes().find(url);
  return known == statedsizes().end() ? -1 : known->second;
}

// The pause before the attempt after `failures` broken ones: short, growing.
std::chrono::milliseconds backoff(int failures) {
  return std::chrono::milliseconds(250 << failures);
}

// A signal file (or an EDF file's data) read forward from a server.
class HttpSource : public ByteSource {
 public:
  explicit HttpSource(const std::string& url)
      : url_(url), ring_(new unsigned char[kahead]), total_(statedsize(url)) {
    worker_ = std::thread([this] { work(); });
  }
  ~HttpSource() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  // Starts fetching and waits for the first reply: false, with why, when the file cannot be had
  // at all.
  bool opened(std::string& why) {
    std::unique_lock<std::mutex> lock(mutex_);
    start();
    if (!await(lock, [&] { return replied_ || failed_ || done_; })) {
      why = url_ + ": interrupted";
      return false;
    }
    if (failed_ && count_ == 0) {
      why = failure_;
      return false;
    }
    return true;
  }

  long long read(void* buffer, size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    start();
    if (!await(lock, [&] { return count_ > 0 || failed_ || done_; })) {
      error_ = url_ + ": interrupted";
      return -1;
    }
    if (count_ == 0) {
      if (!failed_) return 0;
      error_ = failure_;
      return -1;
    }
    const size_t n = std::min(size, count_);
    const size_t first = std::min(n, kahead - head_);
    std::memcpy(buffer, ring_.get() + head_, first);
    std::memcpy(static_cast<unsigned char*>(buffer) + first, ring_.get(), n - first);
    head_ = (head_ + n) % kahead;
    count_ -= n;
    readpos_ += static_cast<long long>(n);
    lock.unlock();
    changed_.notify_all();
    return static_cast<long long>(n);
  }

  int seek(long long offset) override {
    if (offset < 0) return EINVAL;
    std::unique_lock<std::mutex> lock(mutex_);
    start();
    if (offset >= readpos_ && offset <= readpos_ + static_cast<long long>(count_)) {
      const size_t passed = static_cast<size_t>(offset - readpos_);
      head_ = (head_ + passed) % kahead;
      count_ -= passed;
      readpos_ = offset;
    } else if (offset > readpos_ && offset < responseend_ && !failed_ && !done_) {
      // Further on in the reply under way: its bytes up to there are let go as they come.
      head_ = 0;
      count_ = 0;
      readpos_ = offset;
    } else {
      ++generation_;
      head_ = 0;
      count_ = 0;
      readpos_ = offset;
      failed_ = done_ = false;
    }
    lock.unlock();
    changed_.notify_all();
    return 0;
  }

  long long tell() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return readpos_;
  }

  long long size() override { return -1; }

  void prefetch() override {
    std::lock_guard<std::mutex> lock(mutex_);
    start();
  }

 private:
  // Waits until ready() holds: false when the caller gives the wait up first.
  template <typename Ready>
  bool await(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!changed_.wait_for(lock, kwaitcheck, ready)) {
      lock.unlock();
      const bool giveup = givenup();
      lock.lock();
      if (giveup) return false;
    }
    return true;
  }

  // Fetching begins where the reader first asks, so that a signal after a preamble, a segment's
  // part of a shared file or a start far into it is not fetched from the file's first byte.
  void start() {
    if (started_) return;
    started_ = true;
    changed_.notify_all();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || started_; });
    int failures = 0;
    long long range = krange;
    while (!stop_) {
      const unsigned generation = generation_;
      auto moved = [&] { return stop_ || generation_ != generation; };
      const long long from = readpos_ + static_cast<long long>(count_);
      if (failed_ || (total_ >= 0 && from >= total_)) {
        done_ = !failed_;
        changed_.notify_all();
        changed_.wait(lock, moved);
        continue;
      }
      fetchpos_ = from;
      responseend_ = from + range;
      lock.unlock();
      auto take = [&](const Reply& reply, const char* data, size_t bytes) {
        return accept(generation, reply, data, bytes);
      };
      Transfer transfer(url_, from, from + range - 1, take,
                        [&] { return stop_.load() || generation_.load() != generation; });
      const Outcome outcome = transfer.run();
      lock.lock();
      if (moved()) {
        failures = 0;
        range = krange;
        continue;
      }
      const Reply& reply = transfer.reply();
      const bool progressed = transfer.received() > 0;
      if (outcome == Outcome::done || outcome == Outcome::pastend) {
        failures = 0;
        range = std::min(range * 2, kmostrange);
        if (reply.total >= 0) {
          total_ = reply.total;
        } else if (reply.status == 200) {
          total_ = fetchpos_;  // the whole file came, to its end
        }
        if (outcome == Outcome::pastend && total_ < 0) total_ = from;
        replied_ = true;
        continue;
      }
      if (outcome == Outcome::broken || (outcome == Outcome::stopped && !failed_)) {
        if (progressed) failures = 0;
        if (++failures < kattempts) {
          changed_.wait_for(lock, backoff(failures - 1), moved);
          continue;
        }
      }
      if (!failed_) {
        failed_ = true;
        failure_ = url_ + ": " + (transfer.why().empty() ? "transfer stopped" : transfer.why());
      }
      changed_.notify_all();
    }
  }

  // Body bytes of the reply for generation, from fetchpos_ on, into the buffer as room allows.
  bool accept(unsigned generation, const Reply& reply, const char* data, size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!replied_ || total_ < 0) {
      const long long total = reply.total >= 0      ? reply.total
                              : reply.status == 200 ? reply.length
                                                    : -1;
      if (total_ >= 0 && total >= 0 && total != total_) {
        failed_ = true;
        failure_ = url_ + ": the file's size changed on the server from " + std::to_string(total_) +
                   " to " + std::to_string(total) + " bytes";
        changed_.notify_all();
        return false;
      }
      if (total >= 0) total_ = total;
      replied_ = true;
      changed_.notify_all();
    }
    if (reply.total >= 0 && total_ >= 0 && reply.total != total_) {
      failed_ = true;
      failure_ = url_ + ": the file's size changed on the server from " + std::to_string(total_) +
                 " to " + std::to_string(reply.total) + " bytes";
      changed_.notify_all();
      return false;
    }
    if (reply.status == 200) responseend_ = total_ >= 0 ? total_ : LLONG_MAX;
    while (bytes > 0) {
      changed_.wait(lock, [&] { return stop_ || generation_ != generation || count_ < kahead; });
      if (stop_ || generation_ != generation) return false;
      const long long wanted = readpos_ + static_cast<long long>(count_);
      if (fetchpos_ < wanted) {
        // Before where the reader has moved to.
        const size_t passed = static_cast<size_t>(std::min<long long>(wanted - fetchpos_, bytes));
        fetchpos_ += static_cast<long long>(passed);
        data += passed;
        bytes -= passed;
        continue;
      }
      if (fetchpos_ > wanted) return false;
      const size_t n = std::min(bytes, kahead - count_);
      const size_t tail = (head_ + count_) % kahead;
      const size_t first = std::min(n, kahead - tail);
      std::memcpy(ring_.get() + tail, data, first);
      std::memcpy(ring_.get(), data + first, n - first);
      count_ += n;
      fetchpos_ += static_cast<long long>(n);
      data += n;
      bytes -= n;
      changed_.notify_all();
    }
    return true;
  }

  const std::string url_;
  std::unique_ptr<unsigned char[]> ring_;  // bytes readpos_.. of the file, from head_ on
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t head_ = 0, count_ = 0;
  long long readpos_ = 0;
  long long fetchpos_ = 0;               // of the next byte the reply under way brings
  long long responseend_ = 0;            // past the last byte the reply under way brings
  long long total_;                      // the file's size, once a reply has said it (-1 before)
  std::atomic<unsigned> generation_{0};  // counts the seeks that dropped the transfer under way
  std::atomic<bool> stop_{false};
  bool started_ = false, replied_ = false, done_ = false, failed_ = false;
  std::string failure_;
  std::thread worker_;
};

// Fetches bytes first.. of url (the whole file when first is 0 and size -1) into bytes, resuming
// a broken transfer from the byte reached. Returns the reply; false with why (the URL's too).
bool fetch(const std::string& url, long long first, long long size, size_t limit,
           std::string& bytes, Reply& reply, std::string& why, int& number) {
  bytes.clear();
  int failures = 0;
  bool toolarge = false, interrupted = false;
  for (;;) {
    const long long from = first + static_cast<long long>(bytes.size());
    const long long last = size < 0 ? -1 : first + size - 1;
    if (size >= 0 && from > last) return true;
    Transfer transfer(
        url, from, last,
        [&](const Reply&, const char* data, size_t count) {
          if (size >= 0) {
            count = static_cast<size_t>(std::min<long long>(
                static_cast<long long>(count), size - static_cast<long long>(bytes.size())));
          }
          if (bytes.size() + count > limit) {
            toolarge = true;
            return false;
          }
          bytes.append(data, count);
          return size < 0 || static_cast<long long>(bytes.size()) < size;
        },
        [&] { return interrupted = givenup(); });
    const Outcome outcome = transfer.run();
    reply = transfer.reply();
    if (toolarge) {
      number = EFBIG;
      return false;
    }
    if (interrupted) {
      number = EINTR;
      why = url + ": interrupted";
      return false;
    }
    if (outcome == Outcome::done || outcome == Outcome::stopped || outcome == Outcome::pastend) {
      return true;
    }
    if (outcome == Outcome::broken) {
      if (transfer.received() > 0) failures = 0;
      if (++failures < kattempts) {
        std::this_thread::sleep_for(backoff(failures - 1));
        continue;
      }
    }
    number = reply.status == 404 || reply.status == 410 ? ENOENT : EIO;
    why = url + ": " + transfer.why();
    return false;
  }
}

struct Cached {
  bool ok = false;
  int number = 0;
  std::string text, why;
};

std::mutex cachemutex;

}  // namespace

std::unique_ptr<ByteSource> open(const std::string& url, std::string& why) {
  auto source = std::make_unique<HttpSource>(url);
  // A file whose size its server has stated is there: reading starts where it is first asked to.
  if (statedsize(url) >= 0) return source;
  if (!source->opened(why)) {
    errno = EIO;
    return nullptr;
  }
  return source;
}

bool readsmall(const std::string& url, size_t limit, std::string& text, std::string& why) {
  // Each header once per run: a record's lookup and its signals' reading ask for it again.
  static std::map<std::string, Cached>* cache = new std::map<std::string, Cached>;
  {
    std::lock_guard<std::mutex> lock(cachemutex);
    const auto known = cache->find(url);
    if (known != cache->end()) {
      text = known->second.text;
      why = known->second.why;
      errno = known->second.number;
      return known->second.ok;
    }
  }
  Cached result;
  Reply reply;
  result.ok = fetch(url, 0, -1, limit, result.text, reply, result.why, result.number);
  if (!result.ok) result.text.clear();
  if (result.number != EINTR) {
    std::lock_guard<std::mutex> lock(cachemutex);
    (*cache)[url] = result;
  }
  text = result.text;
  why = result.why;
  errno = result.number;
  return result.ok;
}

bool size(const std::string& url, long long& filesize, std::string& why) {
  // Asked with the first byte: a server that ignores Range is stopped once the headers are in.
  static std::map<std::string, Cached>* failures = new std::map<std::string, Cached>;
  {
    std::lock_guard<std::mutex> lock(sizemutex);
    if (const auto known = statedsizes().find(url); known != statedsizes().end()) {
      filesize = known->second;
      return true;
    }
    if (const auto known = failures->find(url); known != failures->end()) {
      why = known->second.why;
      errno = known->second.number;
      return false;
    }
  }
  std::string first;
  Reply reply;
  int number = 0;
  if (!fetch(url, 0, 1, 1, first, reply, why, number)) {
    std::lock_guard<std::mutex> lock(sizemutex);
    if (number != EINTR) (*failures)[url] = Cached{false, number, "", why};
    errno = number;
    return false;
  }
  filesize = reply.total >= 0 ? reply.total : reply.status == 200 ? reply.length : -1;
  std::lock_guard<std::mutex> lock(sizemutex);
  statedsizes()[url] = filesize;
  return true;
}

bool readpart(const std::string& url, long long offset, size_t size, std::string& bytes,
              long long& filesize, std::string& why) {
  // The last part read of each file: the parts an EDF file's reading asks for lie close together.
  struct Part {
    long long offset = 0, filesize = -1;
    std::string bytes;
  };
  static std::map<std::string, Part>* parts = new std::map<std::string, Part>;
  {
    std::lock_guard<std::mutex> lock(cachemutex);
    const auto known = parts->find(url);
    if (known != parts->end()) {
      const Part& part = known->second;
      const long long end = part.offset + static_cast<long long>(part.bytes.size());
      if (offset >= part.offset &&
          (offset + static_cast<long long>(size) <= end || end == part.filesize)) {
        const size_t at = static_cast<size_t>(offset - part.offset);
        bytes = at < part.bytes.size() ? part.bytes.substr(at, size) : std::string();
        filesize = part.filesize;
        return true;
      }
    }
  }
  Part part;
  part.offset = offset;
  Reply reply;
  int number = 0;
  const long long want = std::max<long long>(static_cast<long long>(size), kpart);
  if (!fetch(url, offset, want, static_cast<size_t>(want), part.bytes, reply, why, number)) {
    errno = number;
    return false;
  }
  part.filesize = reply.total >= 0 ? reply.total : reply.length;
  if (part.filesize < 0) {
    errno = EIO;
    why = url + ": the server states no size for the file";
    return false;
  }
  bytes = part.bytes.substr(0, size);
  filesize = part.filesize;
  std::lock_guard<std::mutex> lock(cachemutex);
  (*parts)[url] = std::move(part);
  return true;
}

}  // namespace wfdb::http

namespace wfdb {

void setwaitcheck(bool (*check)()) { http::waitcheck = check; }

}  // namespace wfdb
