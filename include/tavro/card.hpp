// The camera's cards as a tree of objects: the DCIM folder, its newest files,
// a snapshot of a folder and what is new since, the whole tree of a storage,
// and when the camera's listings may be stale.
//
// A Card works through the driver's public operations only and asks the
// camera every time, except for the DCIM folders of the open session, and
// what it is told of the open session: many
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
  // Object handles carry no order: a camera may number a folder, a JPEG and
  // a RAW in ranges of their own. What comes first is what the camera lists
  // first, as it lists in the order it stored.
  //
  // The DCIM folder and its subfolders, as listed, learned once and kept
  // until a folder is stored or the camera numbers its objects anew in a new
  // session (folders_changed, the caller's to tell): a request walks no
  // folder that the one before walked.
  std::optional<std::uint32_t> dcim();
  // The newest subfolder of the DCIM folder: the last listed that is a
  // folder.
  std::optional<std::uint32_t> newest_folder();
  // Visits the files of the DCIM subfolders newest first (the last listed
  // folder first, its last listed file first), one information read per
  // file, until `take` returns false, passing over the first `skip` handles
  // listed unread; the handles gone through (passed over included).
  std::size_t newest_files(const std::function<bool(const ObjectInfo&)>& take,
                           std::size_t skip = 0);
  // A folder was stored, or may have been: the DCIM folders are listed again
  // when next needed.
  void folders_changed();

  // ---- snapshots ----
  // Every object the cards held at one moment: one flat listing (every
  // storage, every folder), no information read.
  struct Snapshot {
    std::vector<std::uint32_t> handles;  // in the order listed
    bool holds(std::uint32_t handle) const;
    void set(std::vector<std::uint32_t> listed);

   private:
    std::vector<std::uint32_t> sorted_;  // for holds()
  };
  Snapshot snapshot();
  // The objects stored since `before`, in the order listed: one flat
  // listing, the handles that `before` did not hold; the whole listing in
  // `listed` when given.
  std::vector<std::uint32_t> new_since(const Snapshot& before,
                                       std::vector<std::uint32_t>* listed = nullptr);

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
  // The DCIM subfolders, as listed (a handle listed that is no folder is
  // left out).
  const std::vector<std::uint32_t>& dcim_folders();

  TavroPTP* cam_;
  // What is kept of the folders for the open session.
  std::optional<std::optional<std::uint32_t>> dcim_;
  std::optional<std::vector<std::uint32_t>> dcim_folders_;
  std::size_t stored_since_open_ = 0;
  std::optional<std::uint32_t> last_stored_;  // the newest handle an event named
  std::optional<bool> lists_at_once_;
  std::size_t refreshes_ = 0;
};

}  // namespace tavro
