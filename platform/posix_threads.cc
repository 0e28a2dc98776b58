#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

#include "platform/threads.h"

namespace zemra {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEMRA_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEMRA_SANITIZED_FRAMES 1
#endif
#endif

// A pass keeps its buffers on the heap and its frames are small; the sanitizers' frames
// are several times larger.
#if defined(ZEMRA_SANITIZED_FRAMES)
constexpr size_t STACK_SIZE = 8 << 20;
#else
constexpr size_t STACK_SIZE = 512 << 10;
#endif

class PosixThread final : public SystemThread {
 public:
  PosixThread(std::function<void()> body, void* mapping, size_t mapped)
      : body_(std::move(body)), mapping_(mapping), mapped_(mapped) {}
  ~PosixThread() override { join(); }

  // False when no thread was started; the mapping then goes with the object.
  bool run(size_t guard) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    char* stack = static_cast<char*>(mapping_) + guard;
    bool started = ::pthread_attr_setstack(&attributes, stack, mapped_ - guard) == 0 &&
                   ::pthread_create(&thread_, &attributes, &PosixThread::enter, this) == 0;
    ::pthread_attr_destroy(&attributes);
    joinable_ = started;
    return started;
  }

  // The stack goes once the thread is joined: it is no longer the thread's.
  void join() override {
    if (joinable_) ::pthread_join(thread_, nullptr);
    joinable_ = false;
    if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
  }

 private:
  static void* enter(void* self) {
    static_cast<PosixThread*>(self)->body_();
    return nullptr;
  }

  std::function<void()> body_;
  void* mapping_;
  size_t mapped_;
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace

std::unique_ptr<SystemThread> SystemThread::start(std::function<void()> body) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // A page that may not be touched below the stack turns an overflow into a fault.
  const size_t mapped = STACK_SIZE + page;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto thread = std::make_unique<PosixThread>(std::move(body), mapping, mapped);
  if (::mprotect(static_cast<char*>(mapping) + page, STACK_SIZE, PROT_READ | PROT_WRITE) != 0 ||
      !thread->run(page)) {
    return nullptr;
  }
  return thread;
}

}  // namespace zemra
