/*
 * Keeps files as strings in a map, with faults, changes by others and power cuts that a test can
 * ask for. Storage does the work, and the public object is the fault wrapper in front of it. Open
 * files hold a shared directory handle instead of a fixed path, so they follow a directory that
 * before_step() moves. An output grows under a temporary name until commit() gives its map node
 * the final one. Once track_durability() has run, syncs copy bytes and names into a second record,
 * from which after_power_cut() builds the disk. The file operations hold one mutex, and helpers
 * such as stepped() rely on their caller having it.
 */
#include "tests/memory_file_system.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace zemra {

namespace {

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
  // The keys are collected first, because changing the map during the loop could invalidate its
  // iterator or visit a moved entry again.
  std::vector<std::string> moving;
  for (const auto& entry : *map) {
    // The slash keeps a sibling out: "d/" matches "d/in" but not "d2/in".
    if (entry.first.rfind(from + "/", 0) == 0) moving.push_back(entry.first);
  }
  for (const std::string& key : moving) {
    auto node = map->extract(key);
    // From "d" to "e", the key "d/in" keeps "/in" and becomes "e/in".
    node.key() = to + key.substr(from.size());
    map->insert(std::move(node));
  }
}

}  // namespace

// The stored files as a file system, for the wrapper to stand in front of.
class MemoryFileSystem::Storage : public FileSystem {
 public:
  Storage(MemoryFileSystem* fs, LineEndRule rule) : fs_(fs), rule_(rule) {}

  LineEndRule line_end_rule() const override { return rule_; }
  Status open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) override;
  Status create_output(const OutputRequest& request, const ReadableFile& source,
                       std::unique_ptr<WritableFile>* file) override;
  // Device 1 and a number per file or directory name, after links; nothing there for
  // other names.
  Status file_identity(const std::string& name, FileIdentity* id) override;

 private:
  MemoryFileSystem* fs_;
  LineEndRule rule_;
};

class MemoryFileSystem::Reader : public ReadableFile {
 public:
  Reader(MemoryFileSystem* fs, std::shared_ptr<Directory> directory, std::string leaf)
      : fs_(fs), directory_(std::move(directory)), leaf_(std::move(leaf)) {
    // A full copy, which look() and a replacing commit() compare the file with later. open_read()
    // has already checked that the entry exists.
    opened_ = fs_->files[target()];
  }
  ~Reader() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    --fs_->open_files_;
  }

  Status read(char* buffer, size_t capacity, size_t* got) override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    *got = 0;
    for (const Rewrite& rewrite : fs_->rewrites) {
      // Compared before the count goes up, so a rewrite set for read 0 is in place when the first
      // read fetches its bytes. The count is shared by all readers.
      if (fs_->reads_ == rewrite.at_read) fs_->files[target()] = rewrite.bytes;
    }
    if (fs_->reads_++ == fs_->shrink_at_read) fs_->files[target()].resize(fs_->shrink_to);
    auto it = fs_->files.find(target());
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    const std::string& data = it->second;
    // An offset at or past the end, as after a shrink, reads as the end of the file; the
    // subtraction below would otherwise wrap round.
    if (offset_ >= data.size()) return Status::ok();
    size_t n = std::min(capacity, data.size() - offset_);
    std::memcpy(buffer, data.data() + offset_, n);
    offset_ += n;
    // A rewind does not lower this, so check_not_cut() judges by the furthest byte of all passes.
    handed_ = std::max<uint64_t>(handed_, offset_);
    *got = n;
    return Status::ok();
  }

  Status rewind() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    if (fs_->rewinds_++ == fs_->grow_at_rewind) fs_->files[target()] += fs_->growth;
    offset_ = 0;
    return Status::ok();
  }

  bool can_read_at() const override { return !fs_->no_read_at; }
  uint64_t size_at_open() const override {
    return fs_->sizes_known && !fs_->no_read_at ? opened_.size() : SIZE_UNKNOWN;
  }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    *got = 0;
    for (const Rewrite& rewrite : fs_->rewrites) {
      if (fs_->reads_at_ == rewrite.at_read_at) fs_->files[target()] = rewrite.bytes;
    }
    ++fs_->reads_at_;
    auto it = fs_->files.find(target());
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    const std::string& data = it->second;
    if (offset >= data.size()) return Status::ok();
    *got = std::min<size_t>(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, *got);
    handed_ = std::max<uint64_t>(handed_, offset + *got);
    return Status::ok();
  }

  Status check_not_cut() const override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    auto it = fs_->files.find(target());
    // Only the size counts here: after bytes up to 100 were read, a file of 80 was cut, while one
    // of 100 passes even with other contents. A removed file passes too.
    if (it == fs_->files.end() || it->second.size() >= handed_) return Status::ok();
    return Status::error(SOURCE_CHANGED);
  }

  bool watch() override { return fs_->leases && !fs_->no_read_at; }

  // A file without positions is a pipe, which has nothing to compare.
  Status look(InputLook* look) const override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    *look = InputLook();
    if (fs_->no_read_at) return Status::ok();
    auto it = fs_->files.find(target());
    if (it == fs_->files.end()) return Status::error("No such file or directory");
    look->size = it->second.size();
    // Compares contents, so a change of the same length is seen, and a rewrite with equal bytes is
    // not a change.
    look->changed = it->second != opened_;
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
  uint64_t handed_ = 0;  // the end of the furthest bytes read
};

class MemoryFileSystem::Writer : public WritableFile {
 public:
  // Looking the temporary up in `files` creates it empty. Its node keeps its address through other
  // insertions and through the rename, so data_ stays valid until the entry is erased. Storage
  // calls this with the mutex held.
  Writer(MemoryFileSystem* fs, std::shared_ptr<Directory> directory, std::string temporary,
         std::string final_leaf, const Reader* replaced)
      : fs_(fs),
        directory_(std::move(directory)),
        temporary_(std::move(temporary)),
        final_(std::move(final_leaf)),
        replaced_(replaced),
        data_(&fs_->files[join(directory_->path, temporary_)]) {}
  ~Writer() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    if (!closed_) --fs_->open_files_;
    if (!placed_) {
      fs_->files.erase(join(directory_->path, temporary_));
      // Reported after the erase, so that stepped() finds the file gone and forgets its number.
      fs_->stepped("drop");
    }
  }

  Status append(std::string_view data) override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    // UINT64_MAX means no limit. Otherwise all files count, inputs and temporaries included: with
    // a space of 10 and 6 bytes used, appending 4 fits and appending 5 fails with nothing written.
    if (fs_->space != UINT64_MAX) {
      uint64_t used = 0;
      for (const auto& file : fs_->files) used += file.second.size();
      if (used + data.size() > fs_->space) return Status::shortage("No space left on device");
    }
    // No lookup in the shared map: the file's bytes stay where they are.
    data_->append(data);
    fs_->stepped("append");
    return Status::ok();
  }

  Status sync() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    // Recorded before the step is reported, so a power cut taken from on_step already finds these
    // bytes on the disk.
    fs_->note_synced(data_);
    fs_->stepped("sync");
    return Status::ok();
  }

  Status sync_directory() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    fs_->note_directory_synced(directory_->path);
    fs_->stepped("sync-directory");
    return Status::ok();
  }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    *got = offset >= data_->size() ? 0 : std::min<size_t>(size, data_->size() - offset);
    if (*got != 0) std::memcpy(buffer, data_->data() + offset, *got);
    return Status::ok();
  }

  Status close() override {
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    // commit() closes again, so the count may drop only the first time; the step is reported at
    // each call.
    if (!closed_) --fs_->open_files_;
    closed_ = true;
    fs_->stepped("close");
    return Status::ok();
  }

  CommitStatus commit() override {
    (void)close();  // a memory file's close never fails
    // Locked only after close(), which takes the same mutex; holding it across that call would
    // deadlock.
    std::lock_guard<std::mutex> lock(fs_->mutex_);
    fs_->before_step("commit");
    // Built after before_step(), which may just have changed the handle's path.
    std::string final_name = join(directory_->path, final_);
    if (replaced_ != nullptr) {
      fs_->files[replaced_->target()] += fs_->append_before_commit;
      // The final name must still lead to the file that was read, and that file must hold the
      // bytes it had at open. Otherwise the input stays and the destructor removes the temporary.
      bool same = fs_->resolve(final_name) == replaced_->target() &&
                  fs_->files[replaced_->target()] == replaced_->opened();
      if (!same) {
        fs_->stepped("commit");
        return CommitStatus{Status::error(SOURCE_CHANGED), true};
      }
    }
    // Whatever stood at the name goes as a name: a link there is replaced, not followed.
    auto node = fs_->files.extract(join(directory_->path, temporary_));
    fs_->links.erase(final_name);
    // insert() does not overwrite, so the old entry has to go before the node comes in under its
    // name.
    fs_->files.erase(final_name);
    node.key() = final_name;
    fs_->files.insert(std::move(node));
    placed_ = true;
    fs_->stepped("commit");
    return CommitStatus{};
  }

 private:
  MemoryFileSystem* fs_;
  std::shared_ptr<Directory> directory_;
  std::string temporary_;
  std::string final_;
  // Null for an output under a new name. It is not owned, so the reader must live until commit()
  // has run.
  const Reader* replaced_;
  // Must stay declared after fs_, directory_ and temporary_, because members are initialised in
  // that order and its initialiser uses all three.
  std::string* data_;  // the temporary's bytes in fs_->files
  bool placed_ = false;
  bool closed_ = false;
};

MemoryFileSystem::MemoryFileSystem(LineEndRule rule)
    : MemoryFileSystem(std::make_unique<Storage>(this, rule)) {}

// The base class is built before storage_, so it takes the plain pointer before the parameter is
// moved from.
MemoryFileSystem::MemoryFileSystem(std::unique_ptr<Storage> storage)
    : FaultyFileSystem(storage.get()), storage_(std::move(storage)) {}

MemoryFileSystem::~MemoryFileSystem() = default;

// A true result takes a place that the file's close or destructor gives back, so callers make it
// their last check before creating the file. A negative limit means none; with a limit of 2 the
// third file is refused.
bool MemoryFileSystem::may_open() {
  if (open_limit >= 0 && open_files_ >= open_limit) return false;
  ++open_files_;
  return true;
}

// Follows a single link: a link to another link gives that second name.
std::string MemoryFileSystem::resolve(const std::string& name) const {
  auto it = links.find(name);
  return it == links.end() ? name : it->second;
}

std::shared_ptr<MemoryFileSystem::Directory> MemoryFileSystem::directory_handle(
    const std::string& path) {
  auto link = directory_links_.find(path);
  auto handle =
      std::make_shared<Directory>(Directory{link == directory_links_.end() ? path : link->second});
  // Held weakly, so this list does not keep handles alive but before_step() can still reach those
  // in use.
  handles_.push_back(handle);
  return handle;
}

void MemoryFileSystem::before_step(const std::string& step) {
  if (!swap || swap->step != step) return;
  DirectorySwap moved = *swap;
  // Cleared first, so a swap happens once. Moving "d" to "e" with "f" in its place turns "d/in"
  // into "e/in" and points open handles at "e", while a later open of "d/in" looks in "f".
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

Status MemoryFileSystem::Storage::open_read(const std::string& name,
                                            std::unique_ptr<ReadableFile>* file) {
  std::lock_guard<std::mutex> lock(fs_->mutex_);
  SplitName split = split_name(name);
  std::shared_ptr<Directory> directory = fs_->directory_handle(split.directory);
  // Used for the check alone. The reader gets the leaf and resolves it again at each call, so it
  // sees later changes to links and directories.
  std::string target = fs_->resolve(join(directory->path, split.leaf));
  if (fs_->files.count(target) == 0) return Status::error("No such file or directory");
  if (!fs_->may_open()) return Status::shortage("Too many open files");
  *file = std::make_unique<Reader>(fs_, std::move(directory), split.leaf);
  return Status::ok();
}

Status MemoryFileSystem::Storage::create_output(const OutputRequest& request,
                                                const ReadableFile& source,
                                                std::unique_ptr<WritableFile>* file) {
  std::lock_guard<std::mutex> lock(fs_->mutex_);
  // Comes before any path is built, so that a swap at this step is already in force for the checks
  // below.
  fs_->before_step("create");
  const auto& input = dynamic_cast<const Reader&>(source);
  const std::shared_ptr<Directory>& directory = input.directory();
  // Only the leaf of the requested name is used; the output goes into the directory of the input's
  // handle, wherever that is now.
  std::string leaf = split_name(request.name).leaf;
  bool replacing = request.mode == CreateMode::kReplacement;
  // Resolving the name also catches a link that leads to the input. A replacement is exempt, since
  // taking the input's name is its purpose.
  if (!replacing && fs_->resolve(join(directory->path, leaf)) == input.target()) {
    return Status::error("Output is the input file");
  }
  if (!fs_->may_open()) return Status::shortage("Too many open files");
  std::string temporary = ".zemra-" + std::to_string(fs_->temporaries_made_++) + ".tmp";
  *file = std::make_unique<Writer>(fs_, directory, temporary, leaf, replacing ? &input : nullptr);
  fs_->stepped("create");
  return Status::ok();
}

// What the disk holds, for the power cuts.
struct MemoryFileSystem::Durability {
  // The files in `files`, each known by the address of its bytes, and its number.
  std::map<const std::string*, uint64_t> numbers;
  // Numbers are not reused, so a new node at an old address cannot inherit the synced bytes of a
  // forgotten file.
  uint64_t next = 0;
  // On the disk: each file's bytes as last synced, the names (to a file's number) and the
  // links as their directories were last synced.
  std::map<uint64_t, std::string> bytes;
  // An entry outlives the removal or replacement of its file until the directory is synced, which
  // is how a power cut can bring the old file back.
  std::map<std::string, uint64_t> names;
  std::map<std::string, std::string> links;

  // The number of the file whose bytes are `node`; a file met for the first time has
  // nothing on the disk.
  uint64_t number_of(const std::string* node) {
    auto [it, added] = numbers.emplace(node, next);
    if (added) ++next;
    return it->second;
  }
};

// Takes everything present now as synced. Until this has run, the note functions do nothing and a
// power cut loses nothing.
void MemoryFileSystem::track_durability() {
  std::lock_guard<std::mutex> lock(mutex_);
  durability_ = std::make_unique<Durability>();
  for (const auto& [name, bytes] : files) {
    uint64_t number = durability_->number_of(&bytes);
    durability_->bytes[number] = bytes;
    durability_->names[name] = number;
  }
  durability_->links = links;
}

void MemoryFileSystem::stepped(const std::string& step) {
  // A step makes files or removes them, never both, so a count that changed tells one that
  // did either; a rename keeps the file's node.
  if (durability_ && durability_->numbers.size() != files.size()) {
    // A file removed since the last step is forgotten before its node can be reused.
    std::set<const std::string*> present;
    for (const auto& file : files) present.insert(&file.second);
    std::erase_if(durability_->numbers,
                  [&](const auto& entry) { return present.count(entry.first) == 0; });
    for (const std::string* node : present) durability_->number_of(node);
  }
  // Runs with the mutex held, so a callback that opens or reads a file here would deadlock;
  // after_power_cut() takes no lock and can be called.
  if (on_step) on_step(step);
}

void MemoryFileSystem::note_synced(const std::string* bytes) {
  // Copies the bytes as they are now: append "a\n", sync, append "b\n", and the disk still holds
  // "a\n".
  if (durability_) durability_->bytes[durability_->number_of(bytes)] = *bytes;
}

void MemoryFileSystem::note_directory_synced(const std::string& directory) {
  if (!durability_) return;
  auto in_directory = [&](const std::string& name) {
    return split_name(name).directory == directory;
  };
  // The directory's old entries go first, so that names removed or renamed away since the last
  // sync disappear from the disk too. Subdirectories are left alone.
  std::erase_if(durability_->names, [&](const auto& entry) { return in_directory(entry.first); });
  std::erase_if(durability_->links, [&](const auto& entry) { return in_directory(entry.first); });
  for (const auto& [name, bytes] : files) {
    if (in_directory(name)) durability_->names[name] = durability_->number_of(&bytes);
  }
  for (const auto& [name, target] : links) {
    if (in_directory(name)) durability_->links[name] = target;
  }
}

// Take "a" replaced by a commit with nothing synced. Under kLosesUnsynced the old name record
// still leads to the old bytes; otherwise the rename has survived but the new bytes have not, and
// "a" is empty.
MemoryFileSystem::Disk MemoryFileSystem::after_power_cut(PowerCut cut) const {
  if (!durability_) return Disk{files, links};
  auto synced = [&](uint64_t number) {
    auto found = durability_->bytes.find(number);
    return found == durability_->bytes.end() ? std::string() : found->second;
  };
  Disk disk;
  if (cut == PowerCut::kLosesUnsynced) {
    for (const auto& [name, number] : durability_->names) disk.files[name] = synced(number);
    disk.links = durability_->links;
    return disk;
  }
  for (const auto& [name, bytes] : files) {
    auto found = durability_->numbers.find(&bytes);
    disk.files[name] = found == durability_->numbers.end() ? std::string() : synced(found->second);
  }
  disk.links = links;
  return disk;
}

Status MemoryFileSystem::Storage::file_identity(const std::string& name, FileIdentity* id) {
  std::lock_guard<std::mutex> lock(fs_->mutex_);
  *id = FileIdentity();
  std::string target = fs_->resolve(name);
  // A link and its target get the same identity, since the number comes from the resolved name. An
  // absent name is no error: the identity just stays at its default.
  if (fs_->files.count(target) != 0 || fs_->directories.count(target) != 0) {
    *id = FileIdentity{true, 1, std::hash<std::string>()(target)};
  }
  return Status::ok();
}

}  // namespace zemra
