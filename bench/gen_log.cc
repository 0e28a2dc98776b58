// Writes a log-like file for the benchmark, the same bytes on every run.
//
//   gen_log log BYTES REPEAT_PERCENT FILE   lines of 60-150 bytes; REPEAT_PERCENT of the
//                                           lines repeat the line before
//   gen_log long LINE_BYTES FILE            a few lines of LINE_BYTES each, one of them
//                                           repeated, between short lines
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// splitmix64: small, fast and the same everywhere.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

const char* const LEVELS[] = {"INFO ", "INFO ", "INFO ", "INFO ", "INFO ",
                              "INFO ", "DEBUG", "DEBUG", "WARN ", "ERROR"};
const char* const ROLES[] = {"web", "api", "auth", "db", "cache", "worker"};
const char* const METHODS[] = {"GET", "GET", "GET", "GET", "POST", "POST", "PUT", "DELETE"};
const int STATUSES[] = {200, 200, 200, 200, 200, 201, 204, 301, 304, 400, 403, 404, 500, 503};
const char* const WORDS[] = {"invoice", "shipping", "report", "profile", "settings", "export",
                             "billing", "search",   "avatar", "session", "token",    "metrics"};
const char* const AGENTS[] = {"",
                              "",
                              "",
                              " ua=\"curl/8.5.0\"",
                              " ua=\"python-requests/2.31\"",
                              " ua=\"Mozilla/5.0 (X11; Linux x86_64)\""};

template <typename T, size_t N>
const T& pick(Random& r, const T (&table)[N]) {
  return table[r.below(N)];
}

// One line, LF included, for the moment `ms` (milliseconds since the log began).
size_t make_line(Random& r, uint64_t ms, char* out, size_t room) {
  uint64_t s = ms / 1000;
  char path[96];
  switch (r.below(6)) {
    case 0:
      std::snprintf(path, sizeof path, "/api/v1/users/%u/orders?page=%u", r.below(100000),
                    r.below(20) + 1);
      break;
    case 1:
      std::snprintf(path, sizeof path, "/api/v2/%s/%u", pick(r, WORDS), r.below(1000000));
      break;
    case 2:
      std::snprintf(path, sizeof path, "/static/js/app.%08x.js", static_cast<unsigned>(r.next()));
      break;
    case 3:
      std::snprintf(path, sizeof path, "/search?q=%s+%s&page=%u", pick(r, WORDS), pick(r, WORDS),
                    r.below(50) + 1);
      break;
    case 4:
      std::snprintf(path, sizeof path, "/health");
      break;
    default:
      std::snprintf(path, sizeof path, "/api/v1/%s/%u/%s", pick(r, WORDS), r.below(10000),
                    pick(r, WORDS));
      break;
  }
  int n =
      std::snprintf(out, room,
                    "2026-03-%02u %02u:%02u:%02u.%03u %s %s-%02u [req=%08x] %s %s %d %ums "
                    "%uB%s\n",
                    static_cast<unsigned>(1 + s / 86400 % 28), static_cast<unsigned>(s / 3600 % 24),
                    static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60),
                    static_cast<unsigned>(ms % 1000), pick(r, LEVELS), pick(r, ROLES), r.below(32),
                    static_cast<unsigned>(r.next()), pick(r, METHODS), path, pick(r, STATUSES),
                    r.below(2000), r.below(200000), pick(r, AGENTS));
  return static_cast<size_t>(n);
}

bool write_all(std::FILE* file, const char* data, size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

int generate_log(uint64_t bytes, uint32_t repeat_percent, std::FILE* file) {
  Random r{20260315};
  char previous[512];
  size_t previous_size = 0;
  uint64_t written = 0;
  uint64_t ms = 0;
  while (written < bytes) {
    if (previous_size == 0 || r.below(100) >= repeat_percent) {
      ms += r.below(40);
      // A fresh line differs from the one before (the request id alone makes sure).
      char line[512];
      size_t size;
      do {
        size = make_line(r, ms, line, sizeof line);
      } while (size == previous_size && std::memcmp(line, previous, size) == 0);
      std::memcpy(previous, line, size);
      previous_size = size;
    }
    if (!write_all(file, previous, previous_size)) return 1;
    written += previous_size;
  }
  return 0;
}

int generate_long(uint64_t line_bytes, std::FILE* file) {
  Random r{64};
  std::string line(line_bytes, 'x');
  const char* const SHORT = "2026-03-01 00:00:00.000 INFO  web-01 [req=00000000] GET /health\n";
  for (int i = 0; i < 4; ++i) {
    // Lines 0 and 1 are equal, so one long line is dropped as a duplicate.
    if (i != 1) {
      for (auto& c : line) c = static_cast<char>('a' + r.below(26));
      line.back() = '\n';
    }
    if (!write_all(file, SHORT, std::strlen(SHORT))) return 1;
    if (!write_all(file, line.data(), line.size())) return 1;
  }
  return write_all(file, SHORT, std::strlen(SHORT)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::FILE* file = nullptr;
  int status = 2;
  if (argc == 5 && std::strcmp(argv[1], "log") == 0) {
    file = std::fopen(argv[4], "wb");
    if (file != nullptr)
      status = generate_log(std::strtoull(argv[2], nullptr, 10),
                            static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), file);
  } else if (argc == 4 && std::strcmp(argv[1], "long") == 0) {
    file = std::fopen(argv[3], "wb");
    if (file != nullptr) status = generate_long(std::strtoull(argv[2], nullptr, 10), file);
  } else {
    std::fprintf(stderr,
                 "usage: gen_log log BYTES REPEAT_PERCENT FILE | gen_log long LINE_BYTES FILE\n");
    return 2;
  }
  if (file == nullptr || std::fclose(file) != 0) status = 1;
  if (status != 0) std::fprintf(stderr, "gen_log: cannot write the file\n");
  return status;
}
