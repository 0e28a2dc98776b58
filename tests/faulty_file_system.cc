/*
 * Puts a layer over another file system that logs calls, counts them and makes chosen ones fail.
 * Opening or creating a file wraps the result in a Reader or Writer, which points back to the file
 * system and shares its log, counters and fault settings with the other files. The mutex covers
 * only this bookkeeping; the wrapped call runs outside it, so a slow read does not hold up other
 * workers. An output needs its source opened here too, since the source is unwrapped before it is
 * passed on.
 */
#include "tests/faulty_file_system.h"

#include <algorithm>
#include <utility>

namespace zemra {

namespace {

using Lock = std::lock_guard<std::mutex>;

}  // namespace

class FaultyFileSystem::Reader : public ReadableFile {
 public:
  Reader(FaultyFileSystem* fs, std::unique_ptr<ReadableFile> base)
      : fs_(fs), base_(std::move(base)) {}

  Status read(char* buffer, size_t capacity, size_t* got) override {
    *got = 0;
    size_t chunk = SIZE_MAX;
    {
      Lock lock(fs_->mutex_);
      // The failing call is counted as well, so a fault set for read 0 strikes once and the next
      // read goes through. Counting starts at 0, so -1 matches no call.
      if (fs_->reads++ == fs_->fail_read_at) return Status::error("Input/output error");
      chunk = fs_->read_chunk;
    }
    // With a read_chunk of 3 and a capacity of 4096 the wrapped file is asked for 3 bytes: the
    // caller gets a short read, not an error, and must come back for the rest.
    Status status = base_->read(buffer, std::min(capacity, chunk), got);
    Lock lock(fs_->mutex_);
    fs_->bytes_read += *got;
    return status;
  }

  Status rewind() override {
    {
      Lock lock(fs_->mutex_);
      if (fs_->fail_rewind) return Status::error("Illegal seek");
    }
    return base_->rewind();
  }

  bool can_read_at() const override { return base_->can_read_at(); }
  uint64_t size_at_open() const override { return base_->size_at_open(); }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    {
      Lock lock(fs_->mutex_);
      if (fs_->reads_at++ == fs_->fail_positioned_read_at) {
        *got = 0;
        return Status::error("Input/output error");
      }
    }
    Status status = base_->read_at(offset, buffer, size, got);
    Lock lock(fs_->mutex_);
    fs_->bytes_read_at += *got;
    return status;
  }

  Status check_not_cut() const override { return base_->check_not_cut(); }
  bool watch() override { return base_->watch(); }
  Status look(InputLook* look) const override { return base_->look(look); }

  // For create_output(): a wrapped file system may need its own file type, as the in-memory one
  // does.
  const ReadableFile& base() const { return *base_; }

 private:
  FaultyFileSystem* fs_;
  std::unique_ptr<ReadableFile> base_;
};

class FaultyFileSystem::Writer : public WritableFile {
 public:
  Writer(FaultyFileSystem* fs, std::unique_ptr<WritableFile> base, std::string name)
      : fs_(fs), base_(std::move(base)), name_(std::move(name)) {}

  ~Writer() override {
    Lock lock(fs_->mutex_);
    // A file dropped without close() gives its place in open_outputs back here; after close() that
    // is already done.
    if (!closed_) --fs_->open_outputs;
    // The wrapped file, destroyed next, removes the temporary.
    if (!placed_) fs_->log.push_back("drop " + name_);
  }

  Status append(std::string_view data) override {
    {
      Lock lock(fs_->mutex_);
      if (fs_->writes++ == fs_->fail_write_at) return Status::error("No space left on device");
    }
    return base_->append(data);
  }

  Status read_at(uint64_t offset, char* buffer, size_t size, size_t* got) override {
    {
      Lock lock(fs_->mutex_);
      if (fs_->output_reads_at++ == fs_->fail_output_read_at) {
        *got = 0;
        return Status::error("Input/output error");
      }
    }
    return base_->read_at(offset, buffer, size, got);
  }

  Status sync() override {
    // The real sync runs even when a failure is set; the entry is logged either way and only the
    // reported status changes.
    Status status = base_->sync();
    Lock lock(fs_->mutex_);
    fs_->log.push_back("sync " + name_);
    return fs_->fail_sync ? Status::error("Input/output error") : status;
  }

  Status sync_directory() override {
    Status status = base_->sync_directory();
    Lock lock(fs_->mutex_);
    fs_->log.push_back("sync-directory " + name_);
    return fs_->fail_directory_sync ? Status::error("Input/output error") : status;
  }

  Status close() override {
    // A second close is neither counted nor logged, so commit() after an explicit close() does not
    // shift the numbers that fail_close_at goes by. A failed close is not tried again either.
    if (closed_) return Status::ok();
    closed_ = true;
    Status status = base_->close();
    Lock lock(fs_->mutex_);
    --fs_->open_outputs;
    fs_->log.push_back("close " + name_);
    bool fail = fs_->closes++ == fs_->fail_close_at || fs_->fail_close;
    return fail ? Status::error("Input/output error") : status;
  }

  // The close is the wrapper's, so that it is counted and can fail like any other.
  CommitStatus commit() override {
    Status closed = close();
    // placed_ is still false here, so the destructor logs a drop and no commit is logged.
    if (!closed.is_ok()) return CommitStatus{closed, false};
    {
      Lock lock(fs_->mutex_);
      if (fs_->fail_rename) {
        fs_->log.push_back("commit " + name_);
        return CommitStatus{Status::error("Permission denied"), false};
      }
    }
    CommitStatus committed = base_->commit();
    Lock lock(fs_->mutex_);
    // An input found changed stops the commit before its rename is tried.
    if (!committed.source_changed) fs_->log.push_back("commit " + name_);
    placed_ = committed.status.is_ok();
    return committed;
  }

 private:
  FaultyFileSystem* fs_;
  std::unique_ptr<WritableFile> base_;
  std::string name_;  // the final name asked for
  bool closed_ = false;
  bool placed_ = false;
};

Status FaultyFileSystem::open_read(const std::string& name, std::unique_ptr<ReadableFile>* file) {
  {
    Lock lock(mutex_);
    log.push_back("open " + name);
    if (refuse_open.count(name) != 0) return Status::error("No such file or directory");
  }
  std::unique_ptr<ReadableFile> base;
  Status status = base_->open_read(name, &base);
  if (status.is_ok()) *file = std::make_unique<Reader>(this, std::move(base));
  return status;
}

Status FaultyFileSystem::create_output(const OutputRequest& request, const ReadableFile& source,
                                       std::unique_ptr<WritableFile>* file) {
  {
    Lock lock(mutex_);
    log.push_back("create " + request.name);
    // Taken before the refusal below, so a first create that is refused sets both values as well.
    if (reads_before_first_create < 0) {
      reads_before_first_create = reads;
      bytes_read_before_first_create = static_cast<int64_t>(bytes_read);
    }
    create_modes[request.name] = request.mode;
    if (refuse_create.count(request.name) != 0 || refuse_create.count(request.fitting_name) != 0) {
      return Status::error("Permission denied");
    }
  }
  // The cast throws std::bad_cast when the source is not a Reader of this class.
  const auto& input = dynamic_cast<const Reader&>(source);
  std::unique_ptr<WritableFile> base;
  Status status = base_->create_output(request, input.base(), &base);
  if (!status.is_ok()) return status;
  {
    // Counted once the wrapped create has succeeded, so a refused one needs no undoing; the
    // Writer's close or destructor counts it down.
    Lock lock(mutex_);
    ++open_outputs;
  }
  *file = std::make_unique<Writer>(this, std::move(base), request.name);
  return Status::ok();
}

Status FaultyFileSystem::file_identity(const std::string& name, FileIdentity* id) {
  {
    Lock lock(mutex_);
    log.push_back("identity " + name);
    if (refuse_identity.count(name) != 0) {
      *id = FileIdentity();
      return Status::error("Permission denied");
    }
  }
  return base_->file_identity(name, id);
}

}  // namespace zemra
