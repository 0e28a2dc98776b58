// Threads whose stacks go back to the system when they are joined.

#ifndef ZEMRA_PLATFORM_THREADS_H_
#define ZEMRA_PLATFORM_THREADS_H_

#include <functional>
#include <memory>

namespace zemra {

// A thread of the system whose memory goes back to the system when it is joined. Under a
// limit on the address space a thread's stack counts in full, so a run that goes on alone
// after a shortage gets back every byte an ended thread held: on POSIX the stack is the
// program's own mapping, unmapped at the join (the C library would keep its own stacks
// cached for later threads), and of a size that fits what a pass needs.
class SystemThread {
 public:
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;
  // Joins the thread if that has not been done.
  virtual ~SystemThread() = default;

  // Starts `body` on a new thread; null when the system refuses one (no memory, a limit on
  // the processes), and then nothing was started.
  static std::unique_ptr<SystemThread> start(std::function<void()> body);

  // Waits for the body to return and gives the thread's memory back.
  virtual void join() = 0;

 protected:
  SystemThread() = default;
};

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_THREADS_H_
