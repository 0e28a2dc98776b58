// The result of one operating-system operation, success or the system's reason.

#ifndef ZEMRA_PLATFORM_STATUS_H_
#define ZEMRA_PLATFORM_STATUS_H_

#include <string>
#include <utility>

namespace zemra {

// The result of one operating-system operation: success, or the system's reason for
// the failure ("No space left on device"), ready to be shown after a file name. A
// status is never dropped unread: where ignoring one is right, the caller says why.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string reason) { return Status(std::move(reason), false); }
  // A failure for want of something the processes of the machine share: space, quota,
  // descriptors, memory, threads. Work done beside it may have caused it.
  static Status shortage(std::string reason) { return Status(std::move(reason), true); }
  static Status no_memory() { return shortage("Cannot allocate memory"); }

  bool is_ok() const { return !failed_; }
  bool is_shortage() const { return shortage_; }
  const std::string& reason() const { return reason_; }

 private:
  Status() = default;
  Status(std::string reason, bool shortage)
      : failed_(true), shortage_(shortage), reason_(std::move(reason)) {}

  bool failed_ = false;
  bool shortage_ = false;
  std::string reason_;
};

// The reason of every failure where an input is not as it was read: cut, grown, rewritten
// or replaced while the pass read it or before its result took the input's place.
constexpr const char* SOURCE_CHANGED = "File changed while it was read";

}  // namespace zemra

#endif  // ZEMRA_PLATFORM_STATUS_H_
