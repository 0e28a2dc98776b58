#include "tests/memory_file_system.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

class MemoryReadableFile : public ReadableFile {
 public:
  MemoryReadableFile(MemoryFileSystem* fs, std::string name) : fs_(fs), name_(std::move(name)) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    *got = 0;
    if (fs_->reads == fs_->shrink_at_read) fs_->files[name_].resize(fs_->shrink_to);
    if (fs_->reads++ == fs_->fail_read_at) return Status::error("Input/output error");
    auto it = fs_->files.find(name_);
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    const std::string& data = it->second;
    if (offset_ >= data.size()) return Status::ok();
    size_t n = std::min({capacity, fs_->read_chunk, data.size() - offset_});
    std::memcpy(buffer, data.data() + offset_, n);
    offset_ += n;
    fs_->bytes_read += n;
    *got = n;
    return Status::ok();
  }

  Status rewind() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    if (fs_->rewinds++ == fs_->grow_at_rewind) fs_->files[name_] += fs_->growth;
    if (fs_->fail_rewind) return Status::error("Illegal seek");
    offset_ = 0;
    return Status::ok();
  }

  bool can_read_at() const override { return !fs_->no_read_at; }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    ++fs_->reads_at;
    auto it = fs_->files.find(name_);
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    const std::string& data = it->second;
    if (offset >= data.size()) return Status::ok();
    *got = std::min<size_t>(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, *got);
    return Status::ok();
  }

  const std::string& name() const { return name_; }

 private:
  MemoryFileSystem* fs_;
  std::string name_;  // resolved
  size_t offset_ = 0;
};

class MemoryWritableFile : public WritableFile {
 public:
  MemoryWritableFile(MemoryFileSystem* fs, std::string name, std::string shown)
      : fs_(fs), name_(std::move(name)), shown_(std::move(shown)), data_(&fs_->files[name_]) {
    // Made by create_write, which holds the lock.
    ++fs_->open_outputs;
  }
  ~MemoryWritableFile() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    if (open_) --fs_->open_outputs;
  }

  Status append(std::string_view data) override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    if (fs_->writes++ == fs_->fail_write_at) return Status::error("No space left on device");
    // No lookup in the shared map: the file's bytes stay where they are.
    data_->append(data);
    return Status::ok();
  }

  Status sync() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    fs_->log.push_back("sync " + shown_);
    return fs_->fail_sync ? Status::error("Input/output error") : Status::ok();
  }

  Status close() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    if (!open_) return Status::ok();
    open_ = false;
    --fs_->open_outputs;
    fs_->log.push_back("close " + shown_);
    bool fail = fs_->closes++ == fs_->fail_close_at || fs_->fail_close;
    return fail ? Status::error("Input/output error") : Status::ok();
  }

 private:
  MemoryFileSystem* fs_;
  std::string name_;   // resolved
  std::string shown_;  // as asked for
  std::string* data_;  // the file's bytes in fs_->files
  bool open_ = true;
};

}  // namespace

std::string MemoryFileSystem::resolve(const std::string& name) const {
  auto it = links.find(name);
  return it == links.end() ? name : it->second;
}

Status MemoryFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("open " + name);
  std::string target = resolve(name);
  if (refuse_open.count(name) != 0 || files.count(target) == 0) {
    return Status::error("No such file or directory");
  }
  *file = std::make_unique<MemoryReadableFile>(this, target);
  return Status::ok();
}

Status MemoryFileSystem::create_write(const std::string& name, const ReadableFile& source,
                                      CreateMode mode, std::unique_ptr<WritableFile>* file) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("create " + name);
  if (reads_before_first_create < 0) reads_before_first_create = reads;
  create_modes[name] = mode;
  if (refuse_create.count(name) != 0) return Status::error("Permission denied");
  std::string target = resolve(name);
  const auto& input = dynamic_cast<const MemoryReadableFile&>(source);
  if (target == input.name()) return Status::error("Output is the input file");
  files[target].clear();
  *file = std::make_unique<MemoryWritableFile>(this, target, name);
  return Status::ok();
}

Status MemoryFileSystem::rename_replace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("rename " + from + " " + to);
  if (fail_rename) return Status::error("Permission denied");
  auto it = files.find(from);
  if (it == files.end()) return Status::error("No such file or directory");
  std::string data = std::move(it->second);
  files.erase(it);
  links.erase(to);
  files[to] = std::move(data);
  return Status::ok();
}

Status MemoryFileSystem::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("remove " + name);
  // Like unlink: a link name goes, and the file it leads to stays.
  if (links.erase(name) != 0) return Status::ok();
  if (files.erase(name) == 0) return Status::error("No such file or directory");
  return Status::ok();
}

Status MemoryFileSystem::file_identity(const std::string& name, FileIdentity* id) {
  std::lock_guard<std::mutex> lock(mutex);
  *id = FileIdentity();
  log.push_back("identity " + name);
  if (refuse_identity.count(name) != 0) return Status::error("Permission denied");
  std::string target = resolve(name);
  if (files.count(target) != 0 || directories.count(target) != 0) {
    *id = FileIdentity{true, 1, std::hash<std::string>()(target)};
  }
  return Status::ok();
}
