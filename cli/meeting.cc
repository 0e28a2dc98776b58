#include "cli/meeting.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "pass/ordered_window.h"
#include "pass/output_name.h"
#include "pass/thread_pool.h"
#include "platform/file_system.h"

namespace zemra {

namespace {

constexpr size_t NONE = static_cast<size_t>(-1);

// What one file is known by: keys it shares with every file it meets.
struct FileKeys {
  std::vector<std::string> keys;
  // The directory could not be found: the name is compared by its last part alone.
  bool loose = false;
  std::string base;    // the last part of the name, in lower case
  std::string parent;  // the name this one is an output of, when it has that form
  // Nothing sure can be said: the file meets every other.
  bool in_doubt = false;
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The directory part of a name (ending in its separator, "." for none) and the rest. A
// backslash counts as a separator everywhere, and so does the colon of a drive letter: on
// a system where they are ordinary bytes, the names that share the same prefix still get
// the same directory part, so nothing that meets is missed.
void split_at_any_separator(const std::string& name, std::string* dir, std::string* base) {
  size_t at = name.find_last_of("/\\");
  if (at == std::string::npos && name.size() >= 2 && name[1] == ':') at = 1;
  if (at == std::string::npos) {
    *dir = ".";
    *base = name;
  } else {
    *dir = name.substr(0, at + 1);
    *base = name.substr(at + 1);
  }
}

// "name" for "name.zem" and "name.<digits>", empty for a name of no such form.
std::string output_parent(const std::string& base) {
  const std::string zem = ".zem";
  if (base.size() > zem.size() && base.ends_with(zem)) return base.substr(0, base.size() - 4);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return {};
  for (size_t i = dot + 1; i < base.size(); ++i) {
    if (base[i] < '0' || base[i] > '9') return {};
  }
  return base.substr(0, dot);
}

std::string identity_key(const FileIdentity& id) {
  std::string key = "i";
  key += std::to_string(id.device);
  key += ':';
  key += std::to_string(id.file);
  return key;
}

// Adds the identity of `name` to the keys; false when it cannot be found.
bool add_identity(FileSystem* fs, const std::string& name, FileKeys* keys) {
  FileIdentity id;
  if (!fs->file_identity(name, &id).is_ok()) return false;
  if (id.exists) keys->keys.push_back(identity_key(id));
  return true;
}

// The names the pass over `name` may write, or false when they are too many to check.
bool output_names(const std::string& name, int32_t split_parts, std::vector<std::string>* out) {
  if (split_parts == 0) {
    out->push_back(zem_name(name));
    return true;
  }
  if (split_parts < 0 || split_parts > PART_CHECK_LIMIT) return false;
  for (int32_t k = 0; k < split_parts; ++k) out->push_back(part_name(name, k));
  return true;
}

// The directory's key, found once per directory part.
using DirectoryKeys = std::unordered_map<std::string, std::string>;
const std::string& directory_key(FileSystem* fs, const std::string& dir, DirectoryKeys* known) {
  auto found = known->find(dir);
  if (found != known->end()) return found->second;
  FileIdentity id;
  std::string key;  // empty: no directory to be found
  if (fs->file_identity(dir, &id).is_ok() && id.exists) key = identity_key(id);
  return known->emplace(dir, std::move(key)).first->second;
}

// The keys of `name` that its spelling and its directory give.
FileKeys name_keys(const std::string& name, FileSystem* fs, DirectoryKeys* directories) {
  FileKeys keys;
  std::string dir;
  split_at_any_separator(name, &dir, &keys.base);
  keys.base = lower_ascii(keys.base);
  keys.parent = output_parent(keys.base);
  const std::string& place = directory_key(fs, dir, directories);
  keys.loose = place.empty();
  const std::string prefix = keys.loose ? std::string("b/") : "d" + place + "/";
  keys.keys.push_back(prefix + keys.base);
  if (!keys.parent.empty()) keys.keys.push_back(prefix + keys.parent);
  return keys;
}

// The keys of the files `name` and its outputs are, by identity.
void add_identity_keys(const std::string& name, int32_t split_parts, FileSystem* fs,
                       FileKeys* keys) {
  if (!add_identity(fs, name, keys)) keys->in_doubt = true;
  std::vector<std::string> outputs;
  if (!output_names(name, split_parts, &outputs)) keys->in_doubt = true;
  for (const std::string& output : outputs) {
    if (!add_identity(fs, output, keys)) keys->in_doubt = true;
  }
}

// Many names are looked up on threads of the pool side by side, each taking the next run
// of names: the lookups are a run's only work before its first file starts.
constexpr size_t NAMES_A_TAKE = 64;

void add_all_identity_keys(const std::vector<std::string>& names, int32_t split_parts,
                           FileSystem* fs, std::vector<FileKeys>* files) {
  OrderedWindow takes(WindowRules{(names.size() + NAMES_A_TAKE - 1) / NAMES_A_TAKE});
  auto look_up = [&] {
    for (size_t take = 0; takes.claim(&take); takes.finish(take)) {
      size_t from = take * NAMES_A_TAKE;
      size_t to = std::min(names.size(), from + NAMES_A_TAKE);
      for (size_t i = from; i < to; ++i) add_identity_keys(names[i], split_parts, fs, &(*files)[i]);
    }
  };
  size_t helpers = std::min<size_t>(names.size() / NAMES_A_TAKE, 63);
  std::vector<Lane> lanes = Lane::take(static_cast<unsigned>(helpers));
  for (Lane& lane : lanes) lane.run(look_up);
  look_up();
  for (Lane& lane : lanes) lane.wait();
}

// A name whose directory is unknown is compared by its last part with every other name:
// those whose last part (or the name they are an output of) it shares get that key too.
void add_loose_keys(std::vector<FileKeys>* files) {
  std::set<std::string> loose;
  for (const FileKeys& file : *files) {
    if (!file.loose) continue;
    loose.insert(file.base);
    if (!file.parent.empty()) loose.insert(file.parent);
  }
  if (loose.empty()) return;
  for (FileKeys& file : *files) {
    if (file.loose) continue;
    if (loose.count(file.base) != 0) file.keys.push_back("b/" + file.base);
    if (!file.parent.empty() && loose.count(file.parent) != 0) {
      file.keys.push_back("b/" + file.parent);
    }
  }
}

}  // namespace

std::vector<std::vector<size_t>> meeting_waits(const std::vector<std::string>& names,
                                               int32_t split_parts, FileSystem* fs) {
  DirectoryKeys directories;
  std::vector<FileKeys> files;
  files.reserve(names.size());
  for (const std::string& name : names) files.push_back(name_keys(name, fs, &directories));
  add_all_identity_keys(names, split_parts, fs, &files);
  add_loose_keys(&files);

  std::vector<std::vector<size_t>> waits(names.size());
  std::unordered_map<std::string, size_t> last;  // the latest file with each key
  size_t barrier = NONE;                         // the latest file in doubt
  std::vector<size_t> since_barrier;
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<size_t>& wait = waits[i];
    if (files[i].in_doubt) {
      // It waits for all before it, and all after it wait for it.
      wait = std::move(since_barrier);
      since_barrier.clear();
    } else {
      for (const std::string& key : files[i].keys) {
        auto found = last.find(key);
        if (found != last.end() && (barrier == NONE || found->second > barrier)) {
          wait.push_back(found->second);
        }
      }
      since_barrier.push_back(i);
    }
    if (barrier != NONE) wait.push_back(barrier);
    if (files[i].in_doubt) barrier = i;
    for (const std::string& key : files[i].keys) last[key] = i;
    std::sort(wait.begin(), wait.end());
    wait.erase(std::unique(wait.begin(), wait.end()), wait.end());
  }
  return waits;
}

}  // namespace zemra
