#include "platform/windows_security.h"

#include <vector>

#include "platform/windows_file_system.h"

namespace {

// The answers of a volume without access lists.
bool is_unsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

Status error_status(DWORD code) {
  return Status::error(windows_error_text(code));
}

}  // namespace

// The list goes from handle to handle through the kernel-object calls, which store it as
// it is given. SetSecurityInfo would merge in what the folder passes down unless told
// not to, and under Wine it sets a file's mode bits from no list at all (0775).
Status copy_access_list(HANDLE source, HANDLE target) {
  std::vector<unsigned char> descriptor(256);
  DWORD needed = 0;
  while (!GetKernelObjectSecurity(source, DACL_SECURITY_INFORMATION, descriptor.data(),
                                  static_cast<DWORD>(descriptor.size()), &needed)) {
    DWORD code = GetLastError();
    if (is_unsupported(code)) return Status::ok();
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
      return error_status(code);
    }
    descriptor.resize(needed);
  }
  // Protected: whatever later sets the folder's list on its files leaves this one alone.
  if (!SetSecurityDescriptorControl(descriptor.data(), SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return error_status(GetLastError());
  }
  // A null list (everyone may do anything) is given as it is: it is what the source grants.
  if (!SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION, descriptor.data())) {
    DWORD code = GetLastError();
    if (!is_unsupported(code)) return error_status(code);
  }
  return Status::ok();
}
