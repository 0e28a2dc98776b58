// Writes the benchmark's inputs, the same bytes on every run.
//
//   gen_log log BYTES REPEAT_PERCENT FILE   lines of 74 to 154 bytes with the LF (114 on
//                                           average); REPEAT_PERCENT of the lines repeat
//                                           the line before
//   gen_log tiny BYTES REPEAT_PERCENT FILE  lines of 1-3 bytes and the LF, repeating so
//   gen_log seq BYTES FILE                  the lines 1, 2, 3, ... as seq prints them
//   gen_log line BYTES FILE                 one line of BYTES, LF included, and nothing else
//   gen_log long LINE_BYTES COUNT FILE      COUNT lines of LINE_BYTES each between short
//                                           lines; the second repeats the first
//   gen_log many COUNT BYTES REPEAT_PERCENT DIR
//                                           COUNT log files DIR/f00000.log ... of about
//                                           BYTES each, all different
//
// A file ends where the next whole line would pass BYTES, or just after it.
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

// Log lines up to `bytes`; the stream `r` goes on across calls, so files differ.
int generate_log(Random& r, uint64_t bytes, uint32_t repeat_percent, std::FILE* file) {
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

int generate_tiny(uint64_t bytes, uint32_t repeat_percent, std::FILE* file) {
  Random r{3};
  char previous[4];
  size_t previous_size = 0;
  for (uint64_t written = 0; written < bytes; written += previous_size) {
    if (previous_size == 0 || r.below(100) >= repeat_percent) {
      char line[4];
      size_t size;
      do {
        size = 1 + r.below(3);
        for (size_t i = 0; i < size; ++i) line[i] = static_cast<char>('a' + r.below(26));
        line[size++] = '\n';
      } while (size == previous_size && std::memcmp(line, previous, size) == 0);
      std::memcpy(previous, line, size);
      previous_size = size;
    }
    if (!write_all(file, previous, previous_size)) return 1;
  }
  return 0;
}

int generate_seq(uint64_t bytes, std::FILE* file) {
  uint64_t written = 0;
  for (uint64_t n = 1; written < bytes; ++n) {
    char line[32];
    int size = std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(n));
    if (!write_all(file, line, static_cast<size_t>(size))) return 1;
    written += static_cast<uint64_t>(size);
  }
  return 0;
}

int generate_line(uint64_t bytes, std::FILE* file) {
  if (bytes == 0) return 0;
  Random r{200};
  std::string line(bytes, 'x');
  for (auto& c : line) c = static_cast<char>('a' + r.below(26));
  line.back() = '\n';
  return write_all(file, line.data(), line.size()) ? 0 : 1;
}

int generate_long(uint64_t line_bytes, uint64_t count, std::FILE* file) {
  Random r{64};
  std::string line(line_bytes, 'x');
  const char* const SHORT = "2026-03-01 00:00:00.000 INFO  web-01 [req=00000000] GET /health\n";
  for (uint64_t i = 0; i < count; ++i) {
    // Long lines 0 and 1 are equal.
    if (i != 1) {
      for (auto& c : line) c = static_cast<char>('a' + r.below(26));
      line.back() = '\n';
    }
    // The second line follows the first at once, so it is dropped as its duplicate.
    if (i != 1 && !write_all(file, SHORT, std::strlen(SHORT))) return 1;
    if (!write_all(file, line.data(), line.size())) return 1;
  }
  return write_all(file, SHORT, std::strlen(SHORT)) ? 0 : 1;
}

int generate_many(uint64_t count, uint64_t bytes, uint32_t repeat_percent, const char* dir) {
  Random r{20260316};
  for (uint64_t i = 0; i < count; ++i) {
    char name[4096];
    std::snprintf(name, sizeof name, "%s/f%05llu.log", dir, static_cast<unsigned long long>(i));
    std::FILE* file = std::fopen(name, "wb");
    if (file == nullptr) return 1;
    int status = generate_log(r, bytes, repeat_percent, file);
    if (std::fclose(file) != 0 || status != 0) return 1;
  }
  return 0;
}

uint64_t number(const char* text) {
  return std::strtoull(text, nullptr, 10);
}
uint32_t percent(const char* text) {
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Writes one input file of the shape asked for; 2 when the arguments name no shape.
int generate_file(int argc, char** argv) {
  const char* shape = argv[1];
  const char* name = argv[argc - 1];
  bool known = (argc == 5 && (std::strcmp(shape, "log") == 0 || std::strcmp(shape, "tiny") == 0 ||
                              std::strcmp(shape, "long") == 0)) ||
               (argc == 4 && (std::strcmp(shape, "seq") == 0 || std::strcmp(shape, "line") == 0));
  if (!known) return 2;
  std::FILE* file = std::fopen(name, "wb");
  if (file == nullptr) return 1;
  int status;
  if (std::strcmp(shape, "log") == 0) {
    Random r{20260315};
    status = generate_log(r, number(argv[2]), percent(argv[3]), file);
  } else if (std::strcmp(shape, "tiny") == 0) {
    status = generate_tiny(number(argv[2]), percent(argv[3]), file);
  } else if (std::strcmp(shape, "long") == 0) {
    status = generate_long(number(argv[2]), number(argv[3]), file);
  } else if (std::strcmp(shape, "line") == 0) {
    status = generate_line(number(argv[2]), file);
  } else {
    status = generate_seq(number(argv[2]), file);
  }
  return std::fclose(file) != 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 2;
  if (argc == 6 && std::strcmp(argv[1], "many") == 0)
    status = generate_many(number(argv[2]), number(argv[3]), percent(argv[4]), argv[5]);
  else if (argc >= 4)
    status = generate_file(argc, argv);
  if (status == 2)
    std::fprintf(stderr,
                 "usage: gen_log log|tiny BYTES REPEAT_PERCENT FILE | gen_log seq|line BYTES FILE\n"
                 "       gen_log long LINE_BYTES COUNT FILE | gen_log many COUNT BYTES "
                 "REPEAT_PERCENT DIR\n");
  else if (status != 0)
    std::fprintf(stderr, "gen_log: cannot write the file\n");
  return status;
}
