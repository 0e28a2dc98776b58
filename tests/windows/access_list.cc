// access_list.exe set FILE SDDL: gives FILE the access list of the SDDL string, protected
//                                 from what its folder passes down.
// access_list.exe get FILE:       prints FILE's access list as SDDL ("D:P(A;;FA;;;SY)").
// Ends with 0, or 1 and the reason on standard error.
#include <windows.h>
// aclapi.h and sddl.h need the types of windows.h first.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "access_list.exe: %s failed: %lu\n", what, GetLastError());
  return 1;
}

// SetFileSecurityW stores the list as given, the protected mark included; under Wine,
// SetNamedSecurityInfoW would set the file's mode from no list at all.
int set_list(const wchar_t* file, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
  }
  BOOL set = SetFileSecurityW(file, DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  return set ? 0 : fail("SetFileSecurityW");
}

int print_list(const wchar_t* file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return fail("GetNamedSecurityInfoW");
  }
  wchar_t* text = nullptr;
  BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(descriptor);
  if (!converted) return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  std::printf("%ls\n", text);  // SDDL is ASCII
  LocalFree(text);
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  int status = 2;
  if (words != nullptr && count == 4 && std::wcscmp(words[1], L"set") == 0) {
    status = set_list(words[2], words[3]);
  } else if (words != nullptr && count == 3 && std::wcscmp(words[1], L"get") == 0) {
    status = print_list(words[2]);
  } else {
    std::fprintf(stderr, "usage: access_list.exe set FILE SDDL | get FILE\n");
  }
  LocalFree(words);
  return status;
}
