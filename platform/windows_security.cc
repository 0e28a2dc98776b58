#include "platform/windows_security.h"

#include <cstring>
#include <vector>

#include "platform/windows_file_system.h"

namespace zemra {

namespace {

// The answers of a volume without access lists.
bool is_unsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// Reads the access-list part of the security descriptor of `handle` into `descriptor`;
// the system's error code, or ERROR_SUCCESS.
DWORD read_list(HANDLE handle, std::vector<unsigned char>* descriptor) {
  descriptor->resize(256);
  DWORD needed = 0;
  while (!GetKernelObjectSecurity(handle, DACL_SECURITY_INFORMATION, descriptor->data(),
                                  static_cast<DWORD>(descriptor->size()), &needed)) {
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor->size()) return code;
    descriptor->resize(needed);
  }
  return ERROR_SUCCESS;
}

// Whether two descriptors hold the same list (both null, or the same entries in the same
// order) under the same protection.
bool same_list(std::vector<unsigned char>& a, std::vector<unsigned char>& b) {
  BOOL present_a = FALSE, present_b = FALSE, defaulted = FALSE;
  PACL list_a = nullptr, list_b = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control_a = 0, control_b = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(a.data(), &present_a, &list_a, &defaulted) ||
      !GetSecurityDescriptorDacl(b.data(), &present_b, &list_b, &defaulted) ||
      !GetSecurityDescriptorControl(a.data(), &control_a, &revision) ||
      !GetSecurityDescriptorControl(b.data(), &control_b, &revision)) {
    return false;
  }
  if ((control_a & SE_DACL_PROTECTED) != (control_b & SE_DACL_PROTECTED)) return false;
  if (!present_a || list_a == nullptr || !present_b || list_b == nullptr) {
    return (!present_a || list_a == nullptr) && (!present_b || list_b == nullptr);
  }
  return list_a->AclSize == list_b->AclSize && std::memcmp(list_a, list_b, list_a->AclSize) == 0;
}

}  // namespace

// The list goes from handle to handle through the kernel-object calls, which store it as
// it is given: SetSecurityInfo would merge in what the folder passes down unless told not
// to, and under Wine it sets a file's mode from no list at all (0775). A target that has
// the source's list already is left alone, as Wine would turn it into wider mode bits.
Status copy_access_list(HANDLE source, HANDLE target) {
  std::vector<unsigned char> wanted;
  std::vector<unsigned char> present;
  DWORD code = read_list(source, &wanted);
  if (code == ERROR_SUCCESS) code = read_list(target, &present);
  if (code != ERROR_SUCCESS) {
    return is_unsupported(code) ? Status::ok() : Status::error(windows_error_text(code));
  }
  if (same_list(wanted, present)) return Status::ok();
  // Protected: whatever later sets the folder's list on its files leaves this one alone.
  // A null list (everyone may do anything) is given as it is: it is what the source grants.
  if (!SetSecurityDescriptorControl(wanted.data(), SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION, wanted.data())) {
    code = GetLastError();
    if (!is_unsupported(code)) return Status::error(windows_error_text(code));
  }
  return Status::ok();
}

}  // namespace zemra
