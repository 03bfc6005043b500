// The card as a tree of objects; see card.hpp.
#include "tavro/card.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace tavro {
namespace {

// Whether a name upper-cases to "DCIM". Besides ASCII letters in either case,
// the dotless i (U+0131) upper-cases to 'I', so "dcım" counts too.
bool upper_cases_to_dcim(std::string_view name) {
  static constexpr char kUpper[] = {'D', 'C', 'I', 'M'};
  std::size_t i = 0;
  // One pass over the wanted letters, with i moving on by the bytes each one takes: a plain letter
  // takes 1 and the dotless i takes 2, so "dcım", five bytes long, ends with i at 5.
  for (char want : kUpper) {
    if (i >= name.size()) return false;
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == want) {
      ++i;
    } else if (want == 'I' && name.substr(i, 2) == "\xC4\xB1") {
      i += 2;
    } else {
      return false;
    }
  }
  // Bytes left over mean a longer name, so "DCIM2" fails here with i at 4 of 5.
  return i == name.size();
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

bool Card::is_dcim_for_lookup(const ObjectInfo& info) {
  return info.is_folder && upper_cases_to_dcim(info.filename);
}

// Stricter on spelling than the lookup, looser on kind: "dcim" fails here, and a plain file named
// "DCIM" passes, as is_folder is not tested.
bool Card::is_dcim_for_walks(const ObjectInfo& info) {
  return info.filename == "DCIM";
}

// The first match in the camera's listing order wins, across all storages. An object whose info
// cannot be read is passed over.
std::optional<std::uint32_t> Card::find_dcim_folder() {
  for (std::uint32_t h : children(PTP_TOP_LEVEL)) {
    auto info = cam_->get_object_info(h);
    if (info && is_dcim_for_lookup(*info)) return h;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> Card::children(std::uint32_t folder) {
  // The zero asks for no particular object format, so folders come back among the files and
  // callers sort them out by is_folder.
  return cam_->get_object_handles(PTP_ALL_STORAGES, 0, folder);
}

void Card::each_subfolder(std::uint32_t folder,
                          const std::function<bool(const ObjectInfo&)>& visit) {
  for (std::uint32_t h : children(folder)) {
    auto info = cam_->get_object_info(h);
    // A false from visit ends the whole walk, while files and unreadable objects are skipped
    // without a call.
    if (info && info->is_folder && !visit(*info)) return;
  }
}

std::optional<std::uint32_t> Card::dcim() {
  if (!dcim_) dcim_ = find_dcim_folder();
  return *dcim_;
}

const std::vector<std::uint32_t>& Card::dcim_folders() {
  if (!dcim_folders_) {
    std::vector<std::uint32_t> folders;
    if (auto d = dcim())
      each_subfolder(*d, [&](const ObjectInfo& sub) {
        folders.push_back(sub.handle);
        return true;
      });
    dcim_folders_ = std::move(folders);
  }
  return *dcim_folders_;
}

// Both caches go together because the folder list was built from the cached DCIM handle. This also
// ends the life of a reference got earlier from dcim_folders().
void Card::folders_changed() {
  dcim_.reset();
  dcim_folders_.reset();
}

std::optional<std::uint32_t> Card::newest_folder() {
  const auto& folders = dcim_folders();
  if (folders.empty()) return std::nullopt;
  // "Newest" rests on the camera listing its folders oldest first; no date is compared.
  return folders.back();
}

std::size_t Card::newest_files(const std::function<bool(const ObjectInfo&)>& take,
                               std::size_t skip) {
  const std::vector<std::uint32_t> folders = dcim_folders();  // kept while `take` runs
  std::size_t walked = 0;
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    const auto files = children(*f);
    for (auto h = files.rbegin(); h != files.rend(); ++h) {
      // Skipped handles cost no info request. The count takes in every handle passed, folders and
      // unreadable ones too, so the result can serve as the next call's skip. With folders {1,2}
      // and {3,4} the order is 4, 3, 2, 1; skip 1 offers 3 first, and a refusal there returns 2.
      if (walked++ < skip) continue;
      auto info = cam_->get_object_info(*h);
      if (!info || info->is_folder) continue;
      if (!take(*info)) return walked;
    }
  }
  return walked;
}

bool Card::Snapshot::holds(std::uint32_t handle) const {
  return std::binary_search(sorted_.begin(), sorted_.end(), handle);
}

void Card::Snapshot::set(std::vector<std::uint32_t> listed) {
  // The sorted copy serves the binary search in holds, while handles keeps the camera's order. It
  // must be made before the move empties listed.
  sorted_ = sorted(listed);
  handles = std::move(listed);
}

Card::Snapshot Card::snapshot() {
  Snapshot s;
  s.set(children(PTP_ANY_PARENT));
  return s;
}

std::vector<std::uint32_t> Card::new_since(const Snapshot& before,
                                           std::vector<std::uint32_t>* listed) {
  std::vector<std::uint32_t> all = children(PTP_ANY_PARENT);
  std::vector<std::uint32_t> fresh;
  std::set<std::uint32_t> met;  // a camera that lists an object twice
  for (std::uint32_t h : all) {
    // With 5 and 7 held before and a listing of 5, 9, 7, 9, the result is just 9, and new handles
    // keep the camera's order.
    if (!before.holds(h) && met.insert(h).second) fresh.push_back(h);
  }
  if (listed) *listed = std::move(all);
  return fresh;
}

std::vector<Card::TreeEntry> Card::tree(std::uint32_t storage_id, int max_depth) {
  std::vector<TreeEntry> out;
  std::set<std::uint32_t> seen;
  struct Level {
    std::vector<std::uint32_t> handles;
    std::size_t next = 0;
    std::string prefix;
  };
  std::vector<Level> stack;
  stack.push_back({cam_->get_object_handles(storage_id, 0, PTP_TOP_LEVEL), 0, ""});
  // Depth-first walk with an explicit stack: a folder's entry comes out first, then its contents,
  // then its next sibling. The seen set also stops a folder that lists its own ancestor from
  // looping.
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.handles.size()) {
      stack.pop_back();
      continue;
    }
    const std::uint32_t h = level.handles[level.next++];
    if (!seen.insert(h).second) continue;  // a camera that lists an object twice
    auto info = cam_->get_object_info(h);
    if (!info) continue;
    const int depth = static_cast<int>(stack.size()) - 1;
    std::string path = level.prefix + info->filename + (info->is_folder ? "/" : "");
    // Settled before info is moved into the output. A max_depth of 0 gives the top level alone,
    // and 1 adds the contents of its folders.
    const bool descend = info->is_folder && depth < max_depth;
    out.push_back({path, std::move(*info), depth});
    if (descend) {
      // The push may move the stack's storage, so the level reference is dead after this line.
      stack.push_back({cam_->get_object_handles(storage_id, 0, h), 0, std::move(path)});
    }
  }
  return out;
}

void Card::stored(std::optional<std::uint32_t> handle) {
  ++stored_since_open_;
  if (handle) last_stored_ = *handle;
}

void Card::deleted(std::uint32_t handle) {
  if (last_stored_ != handle) return;
  // The newest store it told of is gone: it can prove nothing of the
  // listings, and it needs no listing to show it.
  last_stored_.reset();
  if (stored_since_open_ > 0) --stored_since_open_;
}

void Card::session_opened() {
  stored_since_open_ = 0;
  last_stored_.reset();
}

bool Card::refresh_listings() {
  // Reopening is worth its cost when something was stored in this session and the camera is not
  // known to list new objects at once.
  if (stored_since_open_ == 0 || lists_at_once_ == true) return false;
  if (!lists_at_once_ && last_stored_) {
    // Not known yet: is the newest object an event named already listed?
    const auto handles = children(PTP_ANY_PARENT);
    if (std::find(handles.begin(), handles.end(), *last_stored_) != handles.end()) {
      lists_at_once_ = true;
      return false;
    }
    // One missing object proves it only if the object is still there.
    if (auto info = cam_->get_object_info(*last_stored_); info && !info->is_folder) {
      lists_at_once_ = false;
    }
  }
  cam_->close_session();
  cam_->open_session();
  // Clears the store count, so a second call with no store in between returns false.
  session_opened();
  ++refreshes_;
  return true;
}

}  // namespace tavro
