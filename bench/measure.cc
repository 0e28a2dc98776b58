// Runs a command and prints its wall time in seconds, its peak resident memory in KiB and
// the CPU time it and its children took (user and system) in seconds:
//
//   measure [-o FILE] COMMAND [ARGS...]     prints "SECONDS MAX_RSS_KIB CPU_SECONDS"
//
// With -o the command's standard output goes to FILE, created afresh, as a shell
// redirection would do; opening it is part of the time measured. Without -o it goes to
// /dev/null, so that only the figures reach this program's standard output.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  int first = 1;
  const char* out = nullptr;
  if (argc > 2 && std::strcmp(argv[1], "-o") == 0) {
    out = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: measure [-o FILE] COMMAND [ARGS...]\n");
    return 2;
  }
  timespec start{}, stop{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    const char* target = out != nullptr ? out : "/dev/null";
    int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) {
      std::perror(target);
      _exit(127);
    }
    execvp(argv[first], argv + first);
    std::perror(argv[first]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("measure: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);
  double seconds = static_cast<double>(stop.tv_sec - start.tv_sec) +
                   static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
  auto seconds_of = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  double cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  std::printf("%.6f %ld %.6f\n", seconds, usage.ru_maxrss, cpu);
  if (!WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}
