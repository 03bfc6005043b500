#include "saving.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tavro/atomic_file.hpp"
#include "tavro/constants.hpp"
#include "tavro/log.hpp"
#include "tavro/platform.hpp"
#include "tavro/usb.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

bool takes(ShotFiles files, FileKind kind) {
  switch (kind) {
    case FileKind::raw:
      return files != ShotFiles::jpeg;
    case FileKind::jpeg:
      return files != ShotFiles::raw;
    case FileKind::other:
      break;
  }
  return files == ShotFiles::both;
}

std::optional<std::string> lasting_refusal(std::uint16_t code) {
  switch (code) {
    case PTP_RC_StoreFull:
      return "the card is full";
    case PTP_RC_StoreNotAvailable:
      return "there is no card in the camera";
    case PTP_RC_StoreReadOnly:
      return "the card is write-protected";
    default:
      return std::nullopt;
  }
}

std::string release_refusal(const TavroPTP& cam) {
  const auto last = cam.last_transaction();
  if (!last || last->opcode != PANASONIC_OC_Capture || !last->response_code ||
      *last->response_code == PTP_RC_OK) {
    return "";
  }
  const std::uint16_t code = *last->response_code;
  const std::string named = describe_response_code(code);
  if (const auto meaning = lasting_refusal(code)) return *meaning + " (" + named + ")";
  return "it answered " + named;
}

std::optional<ObjectInfo> describe(TavroPTP& cam, std::uint32_t handle) {
  auto info = cam.get_object_info(handle);
  if (info) return info;
  const auto last = cam.last_transaction();
  if (last && last->opcode == PTP_OC_GetObjectInfo && last->responded) return std::nullopt;
  throw std::runtime_error(
      fmt::format("object {} could not be described: the camera did not answer", handle));
}

namespace {

// A file the camera describes with 0 bytes is still being written: it is
// described again until it gives its size, within this much of a request
// in all, and left pending past it.
constexpr auto kSizeWait = std::chrono::seconds(2);
constexpr auto kSizePoll = std::chrono::milliseconds(50);
// Downloads of one object in a request whose size changed under them.
constexpr int kSizeChanges = 3;

// Whether a name is taken in its folder: by anything there, a symbolic link
// too, whether or not it leads anywhere (the file would not get the name).
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Syncs the folder holding `path`, so that the file's name is on the medium
// before its object leaves the card: 0, or the errno of the failure. A file
// system that does not sync folders (EINVAL) has nothing more to give.
int sync_folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = platform::flush_to_medium(fd) ? 0 : errno;
  ::close(fd);
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

}  // namespace

void make_subfolders(const std::string& dir, const std::string& sub) {
  const auto fail = [&](int err) {
    throw std::system_error(err, std::generic_category(), path_in(dir, sub));
  };
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  std::size_t from = 0;
  while (from <= sub.size()) {
    const std::size_t slash = std::min(sub.find('/', from), sub.size());
    const std::string part = sub.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == "." || part == "..") {
      ::close(fd);
      fail(EINVAL);
    }
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    // O_NOFOLLOW: a link standing under a folder's name is never followed
    // out of dir.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) fail(err == ELOOP ? ENOTDIR : err);
    fd = next;
  }
  ::close(fd);
}

void ShotNames::body(std::optional<std::string> serial, std::optional<std::string> model,
                     bool keep_shots) {
  if (!keep_shots) shots_.clear();
  serial_ = std::move(serial);
  model_ = std::move(model);
}

// Each object under its camera name made safe (or the template's), never over
// a file already there.
bool Saver::save(Ledger::Object& o) {
  if (failed_.count(o.handle) != 0) return true;  // tried once in this request
  if (!o.info) {
    errors.push_back(fmt::format("object {} vanished before the download", o.handle));
    ledger_.take(o);
    return true;
  }
  if (only_stems && only_stems->count(file_stem(o.info->filename)) == 0) return true;
  if (o.info->is_folder || !takes(want_, file_kind(*o.info))) {
    ledger_.take(o);
    return true;
  }
  try {
    return download(o);
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorNoDevice) gone = true;
    errors.push_back(fmt::format("download of {} failed: {}",
                                 safe_filename(o.info->filename, o.handle), e.what()));
  } catch (const std::exception& e) {
    errors.push_back(e.what());
  }
  return false;
}

// Describes the object again into the ledger; false when the camera
// answered that it has no such object any more.
bool Saver::describe_again(Ledger::Object& o) {
  auto fresh = describe(cam_, o.handle);
  if (!fresh) return false;
  o.info = std::move(*fresh);
  return true;
}

// Whether the camera answers that it has no such object any more; the
// object's description as it is now, when it answers with one.
bool Saver::answered_gone(Ledger::Object& o) {
  try {
    return !describe_again(o);
  } catch (const usb::UsbError&) {
    throw;
  } catch (const std::exception&) {
    return false;  // no answer says nothing of the object
  }
}

// Whether the object's description gives a size to download: one that said
// 0 bytes (a file still being written) is described again until it does,
// within kSizeWait of the request.
bool Saver::sized(Ledger::Object& o) {
  if (o.info->compressed_size > 0) return true;
  if (!size_deadline_) size_deadline_ = Steady::now() + kSizeWait;
  for (;;) {
    if (Steady::now() >= *size_deadline_) return false;
    std::this_thread::sleep_for(kSizePoll);
    if (!describe_again(o)) return true;  // gone: the download says so
    if (o.info->compressed_size > 0) return true;
  }
}

// The download of a file of the shot, with its real bytes: a description
// that said 0 bytes is read again first, and a size that changed under the
// download is read again and the download made anew. What cannot be
// downloaded whole stays pending.
bool Saver::download(Ledger::Object& o) {
  const std::string safe = safe_filename(o.info->filename, o.handle);
  if (!sized(o)) {
    failed_.insert(o.handle);
    errors.push_back(fmt::format("{} is still being written: it stays pending", safe));
    return true;
  }
  for (int attempt = 0;; ++attempt) {
    const ObjectInfo info = *o.info;  // taking it may let the ledger drop the object
    // A template's folders below dir_ are made first.
    const std::string name = shot_name(info, safe, o.at);
    const std::size_t slash = name.rfind('/');
    const std::string sub = slash == std::string::npos ? "" : name.substr(0, slash);
    if (!sub.empty()) make_subfolders(dir_, sub);
    auto saved = cam_.download_object_to_new_file(
        info.handle, info.compressed_size, sub.empty() ? dir_ : path_in(dir_, sub),
        name.substr(slash == std::string::npos ? 0 : slash + 1));
    if (saved) {
      ledger_.take(o);
      last_closed = std::chrono::system_clock::now();
      if (!sub.empty()) saved->filename = sub + "/" + saved->filename;
      saved->kind = file_kind(info);
      if (saved->filename != info.filename) saved->camera_filename = info.filename;
      LandedFile landed;
      static_cast<SavedFile&>(landed) = std::move(*saved);
      // Only now that the file is whole under its name may the card let go.
      const bool go_on = !delete_after || delete_saved(info.handle, landed);
      files.push_back(std::move(landed));
      return go_on;
    }
    // An object deleted since it was described is gone for good; one whose
    // size changed is downloaded anew; any other refusal leaves it pending.
    if (answered_gone(o)) {
      errors.push_back(fmt::format("object {} vanished before the download", info.handle));
      ledger_.take(o);
      return true;
    }
    const bool resized = o.info->compressed_size != info.compressed_size;
    if (!resized || attempt + 1 >= kSizeChanges || !sized(o)) {
      failed_.insert(info.handle);
      errors.push_back(fmt::format("download of {} failed", safe));
      return true;
    }
  }
}

// Deletes a saved file's object from the card. A refusal or a camera that
// did not answer leaves the file saved and says why on its entry; false only
// when the camera is gone.
bool Saver::delete_saved(std::uint32_t handle, LandedFile& file) {
  file.deleted = false;
  if (const int err = sync_folder_of(file.path); err != 0) {
    file.delete_error =
        fmt::format("the file's folder could not be synced: {}", std::strerror(err));
    return true;
  }
  try {
    if (cam_.delete_object(handle)) {
      file.deleted = true;
      if (deleted) deleted(handle);
      return true;
    }
    const auto last = cam_.last_transaction();
    if (last && last->opcode == PTP_OC_DeleteObject && last->responded && last->response_code) {
      file.delete_error = "the camera refused: " + describe_response_code(*last->response_code);
    } else {
      file.delete_error = "the camera did not answer";
    }
    return true;
  } catch (const usb::UsbError& e) {
    if (e.code() == usb::kErrorNoDevice) gone = true;
    file.delete_error = e.what();
    return !gone;
  }
}

// The name a file of a shot is saved under: its name by the template, with
// the one suffix the whole shot takes when a name of it is taken in the
// folder, so that a RAW and its JPEG keep one stem (P1000001-1.RW2 with
// P1000001-1.JPG). The suffix is the lowest that leaves every file of the
// shot known now a free name; saving never replaces a file all the same.
// The files of a shot share its number and its time as well.
std::string Saver::shot_name(const ObjectInfo& info, const std::string& safe,
                             Steady::time_point at) {
  const std::string stem = file_stem(info.filename);
  auto& shots = names_.shots_;
  const std::string key = dir_ + '\0' + stem;
  auto chosen = shots.find(key);
  if (chosen == shots.end()) {
    forget_finished_shots();
    ShotNames::Shot shot = new_shot(info, at);
    // The shot's files known now, and its names under every extension
    // this camera's files had (a JPEG not yet announced).
    std::vector<std::string> names{name_of(safe, shot)};
    for (Ledger::Object* o : ledger_.untaken()) {
      if (o->info && o->handle != info.handle && file_stem(o->info->filename) == stem) {
        names.push_back(name_of(safe_filename(o->info->filename, o->handle), shot));
      }
    }
    // Before any file of this camera was saved its extensions are not known:
    // a Panasonic body's RAW and JPEG are taken for them, so that a JPEG
    // announced after its RAW still finds the shot's suffix free.
    const std::size_t dot = safe.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      std::set<std::string> extensions = names_.extensions_;
      extensions.insert({".RW2", ".JPG"});
      for (const std::string& ext : extensions)
        names.push_back(name_of(safe.substr(0, dot) + ext, shot));
    }
    const std::size_t max = max_name();
    for (int k = 1; k <= 9999; ++k) {
      const bool free = std::none_of(names.begin(), names.end(), [&](const std::string& n) {
        return taken(path_in(dir_, name_with_suffix(n, shot.suffix, max)));
      });
      if (free) break;
      shot.suffix = "-" + std::to_string(k);
    }
    chosen = shots.emplace(key, std::move(shot)).first;
  }
  if (const std::size_t dot = safe.rfind('.'); dot != std::string::npos && dot > 0) {
    if (names_.extensions_.size() < 8) names_.extensions_.insert(safe.substr(dot));
  }
  const std::string name = name_of(safe, chosen->second);
  if (chosen->second.suffix.empty()) return name;
  return name_with_suffix(name, chosen->second.suffix, max_name());
}

// A shot met for the first time: its number, and its time from the
// camera's capture date, else from the host's clock when its first file
// was announced.
ShotNames::Shot Saver::new_shot(const ObjectInfo& info, Steady::time_point at) const {
  ShotNames::Shot shot;
  shot.n = ++names_.count_;
  if (name_.uses_count()) {
    // Runs into one folder follow one another: {n} goes on after the
    // highest number that the same template already gave a name there.
    const std::string key = dir_ + '\0' + name_.text();
    auto highest = names_.highest_.find(key);
    if (highest == names_.highest_.end()) {
      highest = names_.highest_.emplace(key, name_.highest_number(dir_)).first;
    }
    shot.n = std::max(shot.n, highest->second + 1);
    highest->second = shot.n;
  }
  if (!name_.uses_clock()) return shot;
  const std::string& d = info.capture_date;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool digits = d.size() >= 15 && d[8] == 'T' &&
                      std::all_of(d.begin(), d.begin() + 8, digit) &&
                      std::all_of(d.begin() + 9, d.begin() + 15, digit);
  if (digits) {
    shot.date = d.substr(0, 8);
    shot.time = d.substr(9, 6);
    return shot;
  }
  const auto wall =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Steady::now() - at);
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  ::localtime_r(&t, &local);
  shot.date = fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  shot.time = fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  return shot;
}

// A file's name by the template, from its safe camera name.
std::string Saver::name_of(const std::string& safe, const ShotNames::Shot& shot) const {
  if (name_.is_default()) return safe;
  NameFields fields;
  const std::size_t dot = safe.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  fields.name = has_ext ? safe.substr(0, dot) : safe;
  fields.ext = has_ext ? safe.substr(dot + 1) : std::string();
  fields.serial = names_.serial_.value_or("");
  fields.model = names_.model_.value_or("");
  fields.n = shot.n;
  fields.date = shot.date;
  fields.time = shot.time;
  return safe_relative_name(with_extension(name_.expand(fields), fields.ext), 0);
}
// The folder's longest file name, asked of its file system once.
std::size_t Saver::max_name() {
  if (!max_name_) max_name_ = max_name_bytes(dir_);
  return *max_name_;
}

// The suffixes of shots none of whose files is pending any more are
// forgotten, so that the record stays the size of what is pending.
void Saver::forget_finished_shots() {
  auto& suffixes = names_.shots_;
  if (suffixes.size() < 64) return;
  std::set<std::string> pending;
  for (Ledger::Object* o : ledger_.untaken()) {
    if (o->info) pending.insert(file_stem(o->info->filename));
  }
  std::erase_if(suffixes, [&](const auto& e) {
    return pending.count(e.first.substr(e.first.find('\0') + 1)) == 0;
  });
}

}  // namespace tavro::helper
