// The least a program that writes each file's result beside it must do, as a floor for
// `zemra -k` over many files: each FILE is copied into an unnamed temporary (O_TMPFILE)
// in its directory, which is then linked as FILE.zem.
//
//   copy_link [-j THREADS] [-r] FILE...
//
// -j takes the files on THREADS threads (1 by default), each the next file not taken;
// -r replaces an output a run before left: FILE.zem is unlinked before the new one is
// linked. Exits 1 at the first failure, naming it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 128 << 10;

bool fail(const std::string& what) {
  std::fprintf(stderr, "copy_link: %s: %s\n", what.c_str(), std::strerror(errno));
  return false;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Links the unnamed file `fd` as `name`: by the descriptor where the process may, else by
// its name under /proc.
bool link_as(int fd, const std::string& name) {
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool copy_and_link(const std::string& name, bool replace, char* buffer) {
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(name);
  int out = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return fail(dir);
  }
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, BUFFER_SIZE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = fail(name);
    if (n <= 0) break;
    if (!write_all(out, buffer, static_cast<size_t>(n))) {
      ok = fail(name + " (the temporary)");
      break;
    }
  }
  const std::string output = name + ".zem";
  if (ok && replace && ::unlink(output.c_str()) != 0 && errno != ENOENT) ok = fail(output);
  if (ok && !link_as(out, output)) ok = fail(output);
  ::close(out);
  ::close(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  bool replace = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "-r") == 0) {
      replace = true;
    } else if (std::strcmp(argv[first], "-j") == 0 && first + 1 < argc) {
      threads = std::atoi(argv[++first]);
    } else {
      break;
    }
  }
  if (threads < 1 || first >= argc) {
    std::fprintf(stderr, "usage: copy_link [-j THREADS] [-r] FILE...\n");
    return 2;
  }
  std::atomic<int> next{first};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::vector<char> buffer(BUFFER_SIZE);
    for (int i = next++; i < argc && !failed; i = next++) {
      if (!copy_and_link(argv[i], replace, buffer.data())) failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return failed ? 1 : 0;
}
