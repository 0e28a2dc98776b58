// no_handles.exe PROGRAM [ARGUMENTS...]: starts PROGRAM the way a service, a scheduled
// task or a GUI program may, with no console and no standard input, output or error
// handle, waits for it and ends with its exit status. 99 when it cannot be started.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The command line after this program's own name, as it was given.
const wchar_t* rest_of_command_line() {
  const wchar_t* line = GetCommandLineW();
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int main() {
  std::wstring command = rest_of_command_line();  // CreateProcessW may write into it
  if (command.empty()) {
    std::fprintf(stderr, "usage: no_handles.exe PROGRAM [ARGUMENTS...]\n");
    return 99;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and every one of them null
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "no_handles.exe: cannot start the program: %lu\n", GetLastError());
    return 99;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 99;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
