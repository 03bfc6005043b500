// The camera's cards as a tree of objects: the DCIM folder, its newest files,
// a snapshot of a folder and what is new since, the whole tree of a storage,
// and when the camera's listings may be stale.
//
// A Card works through the driver's public operations only and asks the
// camera every time, except for what it is told of the open session: many
// bodies leave the objects stored during a session out of that session's
// listings, so a listing after such a store opens the session anew first
// (never the USB device), at most once per listing, and only on a camera
// that has not shown that it lists new objects at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro/tavro_ptp.hpp"

namespace tavro {

class Card {
 public:
  explicit Card(TavroPTP& cam) : cam_(&cam) {}

  // ---- the two rules for the DCIM folder ----
  // For finding files: a folder whose name upper-cases to "DCIM".
  static bool is_dcim_for_lookup(const ObjectInfo& info);
  // For the maintenance walks (counting, deleting): an object named exactly
  // "DCIM", folder or not.
  static bool is_dcim_for_walks(const ObjectInfo& info);

  // The first top-level object that passes the lookup rule.
  std::optional<std::uint32_t> find_dcim_folder();
  // The handles listed in a folder, or at the top level for PTP_TOP_LEVEL.
  std::vector<std::uint32_t> children(std::uint32_t folder);
  // Visits the subfolders of a folder as listed, each with its information
  // (read as it is reached; entries that are not folders or cannot be read
  // are passed over), until `visit` returns false.
  void each_subfolder(std::uint32_t folder, const std::function<bool(const ObjectInfo&)>& visit);

  // ---- newest first ----
  // The newest subfolder of the DCIM folder: the highest handle that is a
  // folder.
  std::optional<std::uint32_t> newest_folder();
  // Visits the files of the DCIM subfolders newest first (folders from the
  // highest handle down, files likewise), one information read per file,
  // until `take` returns false.
  void newest_files(const std::function<bool(const ObjectInfo&)>& take);

  // ---- snapshots ----
  // What the newest DCIM subfolder held at one moment: one listing, no
  // information read.
  struct Snapshot {
    std::optional<std::uint32_t> folder;
    std::vector<std::uint32_t> handles;  // sorted
    bool holds(std::uint32_t handle) const;
  };
  Snapshot snapshot();
  // The handles stored since `before`, lowest (oldest) first: those of the
  // snapshot's folder that it did not hold, and all those of every newer
  // DCIM subfolder.
  std::vector<std::uint32_t> new_since(const Snapshot& before);

  // ---- the whole tree of one storage ----
  struct TreeEntry {
    std::string path;  // from the top, a folder's ending in '/'
    ObjectInfo info;
    int depth = 0;
  };
  // Depth first in listed order; an object listed twice is visited once and
  // the walk goes at most `max_depth` folders deep.
  std::vector<TreeEntry> tree(std::uint32_t storage_id, int max_depth = 32);

  // ---- the open session ----
  // An object-stored event arrived in the open session (its handle when the
  // event named one).
  void stored(std::optional<std::uint32_t> handle);
  // The caller deleted an object stored in the open session: a listing no
  // longer needs to show it.
  void deleted(std::uint32_t handle);
  // The caller opened a session anew: its listings hold everything stored.
  void session_opened();
  // Before a listing: opens the session anew when objects stored since it
  // opened may be missing from the listings. True when it did.
  bool refresh_listings();
  // Whether the camera has shown that it lists an object in the session
  // that stored it; absent until it has shown either way.
  std::optional<bool> lists_at_once() const { return lists_at_once_; }
  // Sessions opened anew by refresh_listings.
  std::size_t refreshes() const { return refreshes_; }

 private:
  TavroPTP* cam_;
  std::size_t stored_since_open_ = 0;
  std::optional<std::uint32_t> last_stored_;  // the newest handle an event named
  std::optional<bool> lists_at_once_;
  std::size_t refreshes_ = 0;
};

}  // namespace tavro
