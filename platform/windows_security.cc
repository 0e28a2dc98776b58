#include "platform/windows_security.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows_handle.h"

namespace zemra {

namespace {

using Descriptor = std::vector<unsigned char>;

// What the owner of an output may always do with it.
constexpr DWORD OWNER_ACCESS = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

// The answers of a volume without access lists.
bool is_unsupported(DWORD code) {
  return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// Reads the parts `which` of the security descriptor of `handle` into `descriptor`; the
// system's error code, or ERROR_SUCCESS.
DWORD read_descriptor(HANDLE handle, SECURITY_INFORMATION which, Descriptor* descriptor) {
  descriptor->resize(256);
  DWORD needed = 0;
  while (!GetKernelObjectSecurity(handle, which, descriptor->data(),
                                  static_cast<DWORD>(descriptor->size()), &needed)) {
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor->size()) return code;
    descriptor->resize(needed);
  }
  return ERROR_SUCCESS;
}

// An access list as a descriptor holds it: absent or null (everyone may do anything), or
// the list itself, and whether it is protected from what the folder passes down.
struct List {
  bool is_null = true;
  PACL acl = nullptr;
  bool is_protected = false;
};

bool list_of(Descriptor& descriptor, List* list) {
  BOOL present = FALSE, defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorDacl(descriptor.data(), &present, &list->acl, &defaulted) ||
      !GetSecurityDescriptorControl(descriptor.data(), &control, &revision)) {
    return false;
  }
  list->is_null = !present || list->acl == nullptr;
  list->is_protected = (control & SE_DACL_PROTECTED) != 0;
  return true;
}

// The same entries in the same order, under the same protection.
bool same_list(const List& a, const List& b) {
  if (a.is_protected != b.is_protected || a.is_null != b.is_null) return false;
  return a.is_null ||
         (a.acl->AclSize == b.acl->AclSize && std::memcmp(a.acl, b.acl, a.acl->AclSize) == 0);
}

// `absolute` in the self-relative form, which every call takes, in `relative`.
bool make_relative(SECURITY_DESCRIPTOR* absolute, Descriptor* relative) {
  DWORD size = 0;
  relative->clear();
  (void)MakeSelfRelativeSD(absolute, nullptr, &size);
  if (size == 0) return false;
  relative->resize(size);
  return MakeSelfRelativeSD(absolute, relative->data(), &size) != 0;
}

// Whether this process is granted `access` by `descriptor`, which holds an owner, a group
// and a list; true when it cannot be told, so that nothing is refused on a guess.
bool process_is_granted(PSECURITY_DESCRIPTOR descriptor, DWORD access) {
  HANDLE process_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token)) {
    return true;
  }
  Handle owned_process_token(process_token);
  HANDLE token = nullptr;
  if (!DuplicateToken(process_token, SecurityIdentification, &token)) return true;
  Handle owned_token(token);
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor, token, access, &mapping, &privileges, &privileges_size, &granted,
                   &allowed)) {
    return true;
  }
  return allowed != FALSE;
}

// Whether `list` lets this process do OWNER_ACCESS on a file whose owner and group are
// those of `target`.
bool owner_is_granted(Descriptor& target, const List& list) {
  if (list.is_null) return true;
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  SECURITY_DESCRIPTOR judged{};
  if (!GetSecurityDescriptorOwner(target.data(), &owner, &defaulted) ||
      !GetSecurityDescriptorGroup(target.data(), &group, &defaulted) || owner == nullptr ||
      group == nullptr || !InitializeSecurityDescriptor(&judged, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&judged, owner, FALSE) ||
      !SetSecurityDescriptorGroup(&judged, group, FALSE) ||
      !SetSecurityDescriptorDacl(&judged, TRUE, list.acl, FALSE)) {
    return true;
  }
  Descriptor relative;
  if (!make_relative(&judged, &relative)) return true;
  return process_is_granted(relative.data(), OWNER_ACCESS);
}

// `list` with an entry first that grants the owner of `target` OWNER_ACCESS, in `storage`.
DWORD with_owner_first(Descriptor& target, const List& list, Descriptor* storage, PACL* acl) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(target.data(), &owner, &defaulted) || owner == nullptr) {
    return GetLastError() == ERROR_SUCCESS ? ERROR_INVALID_SECURITY_DESCR : GetLastError();
  }
  DWORD revision = std::max<DWORD>(ACL_REVISION, list.acl->AclRevision);
  DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(owner) + list.acl->AclSize;
  storage->assign(size, 0);
  *acl = reinterpret_cast<PACL>(storage->data());
  if (!InitializeAcl(*acl, size, revision) ||
      !AddAccessAllowedAce(*acl, revision, OWNER_ACCESS, owner)) {
    return GetLastError();
  }
  for (DWORD i = 0; i < list.acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list.acl, i, &entry) ||
        !AddAce(*acl, revision, MAXDWORD, entry, static_cast<ACE_HEADER*>(entry)->AceSize)) {
      return GetLastError();
    }
  }
  return ERROR_SUCCESS;
}

// Sets `list`, protected, as the access list of `target`.
DWORD set_list(HANDLE target, const List& list) {
  SECURITY_DESCRIPTOR descriptor{};
  Descriptor relative;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, list.is_null ? nullptr : list.acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !make_relative(&descriptor, &relative) ||
      !SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION, relative.data())) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

Status code_status(DWORD code) {
  if (code == ERROR_SUCCESS || is_unsupported(code)) return Status::ok();
  return windows_status(code);
}

}  // namespace

// The list goes from handle to handle through the kernel-object calls, which store it as
// it is given: SetSecurityInfo would merge in what the folder passes down unless told not
// to, and under Wine it sets a file's mode from no list at all (0775). A target that has
// the list already is left alone, as Wine would turn it into wider mode bits.
Status copy_access_list(HANDLE source, HANDLE target) {
  Descriptor wanted;
  Descriptor present;
  DWORD code = read_descriptor(source, DACL_SECURITY_INFORMATION, &wanted);
  if (code == ERROR_SUCCESS) {
    code = read_descriptor(
        target, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &present);
  }
  if (code != ERROR_SUCCESS) return code_status(code);
  List wanted_list, present_list;
  if (!list_of(wanted, &wanted_list) || !list_of(present, &present_list)) {
    return last_error_status();
  }
  Descriptor rebuilt;
  if (!owner_is_granted(present, wanted_list)) {
    PACL with_owner = nullptr;
    code = with_owner_first(present, wanted_list, &rebuilt, &with_owner);
    if (code != ERROR_SUCCESS) return code_status(code);
    wanted_list.acl = with_owner;
  }
  if (same_list(wanted_list, present_list)) return Status::ok();
  // Protected: whatever later sets the folder's list on its files leaves this one alone.
  // A null list (everyone may do anything) is given as it is: it is what the source grants.
  return code_status(set_list(target, wanted_list));
}

Status check_may_write(HANDLE file) {
  Descriptor descriptor;
  DWORD code = read_descriptor(
      file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &descriptor);
  if (code != ERROR_SUCCESS) return Status::ok();
  if (!process_is_granted(descriptor.data(), FILE_GENERIC_WRITE)) {
    return windows_status(ERROR_ACCESS_DENIED);
  }
  return Status::ok();
}

}  // namespace zemra
