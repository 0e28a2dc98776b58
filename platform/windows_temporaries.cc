#include "platform/windows_temporaries.h"

#include <cstring>
#include <map>
#include <vector>

#include "platform/file_system.h"
#include "platform/mutex.h"
#include "platform/windows_handle.h"

namespace zemra {

namespace {

struct Temporary {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;  // while it is written, and while held for its rename
  bool pending = false;                  // removed with its handle
  bool held = false;                     // closed, but its handle kept until the rename
};

// How many closed temporaries keep their handles, and so their deletion, until their
// rename: enough for the outputs a run places at once, few enough never to run short.
constexpr int HELD_LIMIT = OUTPUTS_WAITING_OPEN_MAX;

// Every step that makes, closes, renames or removes a temporary holds the lock, so the
// handler sees each one whole. Writes go on outside it: the handler never closes a
// handle another thread may be writing through.
struct Temporaries {
  Mutex lock;
  std::map<int, Temporary> live GUARDED_BY(lock);
  int next_slot GUARDED_BY(lock) = 0;
  int held GUARDED_BY(lock) = 0;
  bool ending GUARDED_BY(lock) = false;
};

Temporaries& temporaries() {
  static Temporaries* table = new Temporaries();  // never destroyed: the handler may run late
  return *table;
}

// Once the handler has begun, lets go of the lock and waits for the end of the process.
void wait_if_ending(Temporaries& table) REQUIRES(table.lock) {
  if (!table.ending) return;
  table.lock.unlock();
  for (;;) Sleep(INFINITE);
}

bool set_pending(HANDLE handle, bool pending) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = pending ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Removes a closed temporary by name; a read-only one is made writable first, as the
// system removes no read-only file.
void remove_named(const std::wstring& path) {
  if (DeleteFileW(path.c_str()) || GetLastError() != ERROR_ACCESS_DENIED) return;
  if (SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) (void)DeleteFileW(path.c_str());
}

void remove_all() {
  Temporaries& table = temporaries();
  MutexLock held(&table.lock);
  table.ending = true;
  for (auto& [slot, temporary] : table.live) {
    if (temporary.handle == INVALID_HANDLE_VALUE) {
      remove_named(temporary.path);
    } else if (!temporary.pending) {
      (void)set_pending(temporary.handle, true);  // the best that can be done for it
    }
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  remove_all();
  // The next handler, the system's own, ends the process as the event would have.
  return FALSE;
}

}  // namespace

DWORD create_temporary(const std::wstring& path, DWORD access, HANDLE* handle, int* slot) {
  Temporaries& table = temporaries();
  MutexLock held(&table.lock);
  wait_if_ending(table);
  HANDLE made = CreateFileW(path.c_str(), access | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE) return GetLastError();
  // A file system that refuses it leaves a named temporary, which the handler and the
  // output's own removal still take care of.
  bool pending = set_pending(made, true);
  *slot = table.next_slot++;
  table.live[*slot] = Temporary{path, made, pending};
  *handle = made;
  return ERROR_SUCCESS;
}

Status close_temporary(int slot) {
  Temporaries& table = temporaries();
  MutexLock held(&table.lock);
  wait_if_ending(table);
  auto found = table.live.find(slot);
  if (found == table.live.end()) return windows_status(ERROR_INVALID_HANDLE);
  Temporary& temporary = found->second;
  if (temporary.handle == INVALID_HANDLE_VALUE || temporary.held) return Status::ok();
  // Held, it still goes with its handle should the run end before the rename.
  if (temporary.pending && table.held < HELD_LIMIT) {
    temporary.held = true;
    ++table.held;
    return Status::ok();
  }
  bool kept = !temporary.pending || set_pending(temporary.handle, false);
  Status status = kept ? Status::ok() : last_error_status();
  if (!CloseHandle(temporary.handle) && status.is_ok()) status = last_error_status();
  temporary.handle = INVALID_HANDLE_VALUE;
  temporary.pending = !kept;
  if (!status.is_ok()) {
    // A temporary still pending went with its handle; a kept one holds no result that can
    // be trusted.
    if (kept) remove_named(temporary.path);
    table.live.erase(found);
  }
  return status;
}

namespace {

// `path` as the native name a rename through a handle takes: "\??\C:\dir\name".
std::wstring native_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  size = size == 0 ? 0 : GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return {};
  full.resize(size);
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
    return L"\\??\\" + full.substr(4);
  }
  if (full.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renames the file open at `handle` to `final_path`, replacing what stood there.
DWORD rename_open_file(HANDLE handle, const std::wstring& final_path) {
  std::wstring name = native_path(final_path);
  if (name.empty()) return GetLastError() == ERROR_SUCCESS ? ERROR_INVALID_NAME : GetLastError();
  DWORD bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = bytes;
  std::memcpy(rename->FileName, name.data(), bytes);
  if (!SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                  static_cast<DWORD>(storage.size()))) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Renames a held temporary through its handle, which is then closed: up to the rename it
// stays pending, so no moment leaves it behind but the one between the two calls.
Status rename_held(Temporaries& table, std::map<int, Temporary>::iterator found,
                   const std::wstring& final_path) REQUIRES(table.lock) {
  Temporary& temporary = found->second;
  if (!set_pending(temporary.handle, false)) return last_error_status();
  DWORD renamed = rename_open_file(temporary.handle, final_path);
  if (renamed != ERROR_SUCCESS) {
    (void)set_pending(temporary.handle, true);  // it goes with the output, as it would have
    return windows_status(renamed);
  }
  // Placed whatever closing the handle gives: the data was written before the rename.
  (void)CloseHandle(temporary.handle);
  --table.held;
  table.live.erase(found);
  return Status::ok();
}

}  // namespace

Status rename_temporary(int slot, const std::wstring& final_path) {
  Temporaries& table = temporaries();
  MutexLock held(&table.lock);
  wait_if_ending(table);
  auto found = table.live.find(slot);
  if (found == table.live.end()) return windows_status(ERROR_FILE_NOT_FOUND);
  if (found->second.held) return rename_held(table, found, final_path);
  if (!MoveFileExW(found->second.path.c_str(), final_path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error_status();
  }
  table.live.erase(found);
  return Status::ok();
}

void remove_live_temporaries() {
  remove_all();
}

void remove_temporary(int slot) {
  Temporaries& table = temporaries();
  MutexLock held(&table.lock);
  auto found = table.live.find(slot);
  if (found == table.live.end()) return;
  Temporary& temporary = found->second;
  if (temporary.held) --table.held;
  if (temporary.handle != INVALID_HANDLE_VALUE) {
    if (!temporary.pending) temporary.pending = set_pending(temporary.handle, true);
    (void)CloseHandle(temporary.handle);  // a pending temporary goes with it
  }
  if (!temporary.pending) remove_named(temporary.path);
  table.live.erase(found);
}

void install_temporary_console_handler() {
  (void)temporaries();
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace zemra
