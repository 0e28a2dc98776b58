#include "tests/memory_file_system.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace {

using Directory = MemoryFileSystem::Directory;

struct SplitName {
  std::string directory;  // "" for none
  std::string leaf;
};

SplitName split_name(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

std::string join(const std::string& directory, const std::string& leaf) {
  return directory.empty() ? leaf : directory + "/" + leaf;
}

// Gives the entries of `map` under `from` the directory `to` instead, keeping each node
// (and so the address of its bytes).
template <typename Map>
void move_entries(Map* map, const std::string& from, const std::string& to) {
  std::vector<std::string> moving;
  for (const auto& entry : *map) {
    if (entry.first.rfind(from + "/", 0) == 0) moving.push_back(entry.first);
  }
  for (const std::string& key : moving) {
    auto node = map->extract(key);
    node.key() = to + key.substr(from.size());
    map->insert(std::move(node));
  }
}

class MemoryReadableFile : public ReadableFile {
 public:
  MemoryReadableFile(MemoryFileSystem* fs, std::shared_ptr<Directory> directory, std::string leaf)
      : fs_(fs), directory_(std::move(directory)), leaf_(std::move(leaf)) {
    opened_ = fs_->files[target()];
  }

  Status read(char* buffer, size_t capacity, size_t* got) override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    *got = 0;
    if (fs_->reads == fs_->shrink_at_read) fs_->files[target()].resize(fs_->shrink_to);
    if (fs_->reads++ == fs_->fail_read_at) return Status::error("Input/output error");
    auto it = fs_->files.find(target());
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
    if (fs_->rewinds++ == fs_->grow_at_rewind) fs_->files[target()] += fs_->growth;
    if (fs_->fail_rewind) return Status::error("Illegal seek");
    offset_ = 0;
    return Status::ok();
  }

  bool can_read_at() const override { return !fs_->no_read_at; }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    *got = 0;
    ++fs_->reads_at;
    auto it = fs_->files.find(target());
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    const std::string& data = it->second;
    if (offset >= data.size()) return Status::ok();
    *got = std::min<size_t>(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, *got);
    return Status::ok();
  }

  // The name in `files` of the file read, found through the directory handle.
  std::string target() const { return fs_->resolve(join(directory_->path, leaf_)); }
  const std::shared_ptr<Directory>& directory() const { return directory_; }
  // The bytes the file held when it was opened.
  const std::string& opened() const { return opened_; }

 private:
  MemoryFileSystem* fs_;
  std::shared_ptr<Directory> directory_;
  std::string leaf_;
  std::string opened_;
  size_t offset_ = 0;
};

class MemoryWritableFile : public WritableFile {
 public:
  MemoryWritableFile(MemoryFileSystem* fs, std::shared_ptr<Directory> directory,
                     std::string temporary, std::string final_leaf, std::string shown,
                     const MemoryReadableFile* replaced)
      : fs_(fs),
        directory_(std::move(directory)),
        temporary_(std::move(temporary)),
        final_(std::move(final_leaf)),
        shown_(std::move(shown)),
        replaced_(replaced),
        data_(&fs_->files[join(directory_->path, temporary_)]) {
    // Made by create_output, which holds the lock.
    ++fs_->open_outputs;
  }
  ~MemoryWritableFile() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    if (open_) --fs_->open_outputs;
    if (!placed_) {
      fs_->files.erase(join(directory_->path, temporary_));
      fs_->log.push_back("drop " + shown_);
    }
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
    return close_locked();
  }

  CommitStatus commit() override {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    Status closed = close_locked();
    if (!closed.is_ok()) return CommitStatus{closed, false};
    fs_->before_step("commit");
    std::string final_name = join(directory_->path, final_);
    if (replaced_ != nullptr) {
      fs_->files[replaced_->target()] += fs_->append_before_commit;
      bool same = fs_->resolve(final_name) == replaced_->target() &&
                  fs_->files[replaced_->target()] == replaced_->opened();
      if (!same) return CommitStatus{Status::error("File changed while it was read"), true};
    }
    fs_->log.push_back("commit " + shown_);
    if (fs_->fail_rename) return CommitStatus{Status::error("Permission denied"), false};
    // Whatever stood at the name goes as a name: a link there is replaced, not followed.
    auto node = fs_->files.extract(join(directory_->path, temporary_));
    fs_->links.erase(final_name);
    fs_->files.erase(final_name);
    node.key() = final_name;
    fs_->files.insert(std::move(node));
    placed_ = true;
    return CommitStatus{};
  }

 private:
  Status close_locked() {
    if (!open_) return Status::ok();
    open_ = false;
    --fs_->open_outputs;
    fs_->log.push_back("close " + shown_);
    bool fail = fs_->closes++ == fs_->fail_close_at || fs_->fail_close;
    return fail ? Status::error("Input/output error") : Status::ok();
  }

  MemoryFileSystem* fs_;
  std::shared_ptr<Directory> directory_;
  std::string temporary_;
  std::string final_;
  std::string shown_;  // as asked for
  const MemoryReadableFile* replaced_;
  std::string* data_;  // the temporary's bytes in fs_->files
  bool open_ = true;
  bool placed_ = false;
};

}  // namespace

std::string MemoryFileSystem::resolve(const std::string& name) const {
  auto it = links.find(name);
  return it == links.end() ? name : it->second;
}

std::shared_ptr<MemoryFileSystem::Directory> MemoryFileSystem::directory_handle(
    const std::string& path) {
  auto link = directory_links_.find(path);
  auto handle =
      std::make_shared<Directory>(Directory{link == directory_links_.end() ? path : link->second});
  handles_.push_back(handle);
  return handle;
}

void MemoryFileSystem::before_step(const std::string& step) {
  if (!swap || swap->step != step) return;
  DirectorySwap moved = *swap;
  swap.reset();
  move_entries(&files, moved.directory, moved.moved_to);
  move_entries(&links, moved.directory, moved.moved_to);
  for (const std::weak_ptr<Directory>& weak : handles_) {
    if (auto handle = weak.lock(); handle && handle->path == moved.directory) {
      handle->path = moved.moved_to;
    }
  }
  directory_links_[moved.directory] = moved.replaced_by;
}

Status MemoryFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("open " + name);
  SplitName split = split_name(name);
  std::shared_ptr<Directory> directory = directory_handle(split.directory);
  std::string target = resolve(join(directory->path, split.leaf));
  if (refuse_open.count(name) != 0 || files.count(target) == 0) {
    return Status::error("No such file or directory");
  }
  *file = std::make_unique<MemoryReadableFile>(this, std::move(directory), split.leaf);
  return Status::ok();
}

Status MemoryFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                       std::unique_ptr<WritableFile>* file) {
  std::lock_guard<std::mutex> lock(mutex);
  log.push_back("create " + request.name);
  if (reads_before_first_create < 0) reads_before_first_create = reads;
  create_modes[request.name] = request.mode;
  before_step("create");
  if (refuse_create.count(request.name) != 0 || refuse_create.count(request.fitting_name) != 0) {
    return Status::error("Permission denied");
  }
  const auto& input = dynamic_cast<const MemoryReadableFile&>(source);
  const std::shared_ptr<Directory>& directory = input.directory();
  std::string leaf = split_name(request.name).leaf;
  bool replacing = request.mode == CreateMode::kReplacement;
  if (!replacing && resolve(join(directory->path, leaf)) == input.target()) {
    return Status::error("Output is the input file");
  }
  std::string temporary = ".zemra-" + std::to_string(temporaries_made_++) + ".tmp";
  *file = std::make_unique<MemoryWritableFile>(this, directory, temporary, leaf, request.name,
                                               replacing ? &input : nullptr);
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
