#include <system_error>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace zemra {

namespace {

// Windows frees a thread's stack when the thread ends.
class WindowsThread final : public SystemThread {
 public:
  ~WindowsThread() override { join(); }

  // std::thread reports a thread it cannot create by throwing; this is the one place
  // where the program meets an exception, and it turns it into no thread.
  bool run(std::function<void()> body) {
    try {
      thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void join() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SystemThread> SystemThread::start(std::function<void()> body) {
  auto thread = std::make_unique<WindowsThread>();
  if (!thread->run(std::move(body))) return nullptr;
  return thread;
}

}  // namespace zemra
