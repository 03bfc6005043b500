// Saving the ledger's objects into a folder: each under its name by the
// host's template, never over a file already there, a RAW and its JPEG
// under one stem and one number, each taken from the ledger only once it is
// saved whole (or passed over as a kind not wanted).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "file_names.hpp"
#include "ledger.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// Whether a request for `files` keeps a file of this kind; a file of
// another kind goes with "both" only.
bool takes(ShotFiles files, FileKind kind);

// What the card's refusal of a release means, when no retry mends it: "the
// card is full" (0x200C StoreFull), "there is no card in the camera"
// (0x2013), "the card is write-protected" (0x200E); absent for any other code.
std::optional<std::string> lasting_refusal(std::uint16_t code);

// Why the camera refused its last release, in words and with the code and
// its name ("the card is full (0x200C StoreFull)", "it answered 0x2019
// DeviceBusy"); empty when the last transaction was no refused release.
std::string release_refusal(const TavroPTP& cam);

// Makes the folders of the relative path `sub` below `dir` as needed. A
// name there that is no folder, a symbolic link included (it is never
// followed), throws std::system_error naming the path (ENOTDIR), as does a
// component that is empty, "." or "..".
void make_subfolders(const std::string& dir, const std::string& sub);

// The camera's description of an object; absent when the camera answered
// that it has none to give. No answer at all (a time-out, a transfer that
// failed) says nothing of the object: that throws, and the object stays
// pending for a later request rather than passing for gone.
std::optional<ObjectInfo> describe(TavroPTP& cam, std::uint32_t handle);

// What the service keeps from request to request to name shots: the body
// they come from, each shot met in a folder, the running count of shots,
// and the extensions this camera's files had.
class ShotNames {
 public:
  // A body connected: its serial and model name the files; the shots met
  // are forgotten unless `keep_shots` (the same body again, with its
  // pending files kept).
  void body(std::optional<std::string> serial, std::optional<std::string> model, bool keep_shots);

 private:
  friend class Saver;
  // What a shot's files share in a folder: the suffix that keeps their
  // names free, the shot's number and its time for a name template.
  struct Shot {
    std::string suffix;
    std::int64_t n = 0;
    std::string date;  // YYYYMMDD
    std::string time;  // HHMMSS
  };
  std::optional<std::string> serial_;
  std::optional<std::string> model_;
  std::map<std::string, Shot> shots_;  // by the folder and the shot's stem
  std::int64_t count_ = 0;             // the running count of saved shots
  // By folder and template: the highest {n} used there, from the names the
  // folder held when the template first named a shot in it.
  std::map<std::string, std::int64_t> highest_;
  // The extensions of the files saved in this service's life (".RW2",
  // ".JPG"): a shot's name is free only when it is free under each.
  std::set<std::string> extensions_;
};

class Saver {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  Saver(TavroPTP& cam, Ledger& ledger, ShotNames& names, std::string dir, ShotFiles want,
        const NameTemplate& name)
      : cam_(cam), ledger_(ledger), names_(names), dir_(std::move(dir)), want_(want), name_(name) {}

  // False when no further download is worth trying (the camera is gone, the
  // folder cannot take files).
  bool save(Ledger::Object& o);

  std::vector<LandedFile> files;
  std::vector<std::string> errors;
  std::optional<WallTime> last_closed;
  bool gone = false;
  bool in_doubt = false;  // a shot's files were left, not knowing whose they are
  // Only the files of these shots (camera stems) are saved; the others are
  // passed over and stay pending.
  std::optional<std::set<std::string>> only_stems;
  // Each object saved is deleted from the card once its file is in place,
  // and `deleted` is told its handle; a refusal leaves it on the card.
  bool delete_after = false;
  std::function<void(std::uint32_t)> deleted;

 private:
  using Steady = std::chrono::steady_clock;
  bool download(Ledger::Object& o);
  bool describe_again(Ledger::Object& o);
  bool answered_gone(Ledger::Object& o);
  bool sized(Ledger::Object& o);
  std::string shot_name(const ObjectInfo& info, const std::string& safe, Steady::time_point at);
  ShotNames::Shot new_shot(const ObjectInfo& info, Steady::time_point at) const;
  std::string name_of(const std::string& safe, const ShotNames::Shot& shot) const;
  std::size_t max_name();
  void forget_finished_shots();
  bool delete_saved(std::uint32_t handle, LandedFile& file);

  TavroPTP& cam_;
  Ledger& ledger_;
  ShotNames& names_;
  std::string dir_;
  ShotFiles want_;
  const NameTemplate& name_;
  std::set<std::uint32_t> failed_;
  // Until when descriptions of 0 bytes are read again in this request.
  std::optional<Steady::time_point> size_deadline_;
  std::optional<std::size_t> max_name_;
};

}  // namespace tavro::helper
