// The ledger of a connected camera: every object it stored since "connect",
// which release each belongs to, and whether a shot or an import has taken
// it. Used on the command thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

// A release of the shutter by the service; 0 stands for a shot that no
// release of ours owes (the camera's own button, or one we cannot place).
using ReleaseId = std::int64_t;
// A release of ours whose record was let go (more were owed than are kept):
// its shot is no button's, and goes to import.
inline constexpr ReleaseId kReleaseLetGo = -1;

// A set of handles kept as runs of consecutive values: a camera numbers the
// objects it stores one after another, so a day's thousands of files are a
// few runs, and the set stays as small as the gaps between them.
class HandleRuns {
 public:
  bool contains(std::uint32_t h) const;
  void insert(std::uint32_t h);
  void erase(std::uint32_t h);
  void clear() { *this = HandleRuns(); }
  std::size_t runs() const { return runs_.size(); }
  std::uint64_t size() const { return size_; }

 private:
  std::map<std::uint32_t, std::uint32_t> runs_;  // first -> last, inclusive
  std::uint64_t size_ = 0;
};

// How the ledger tells shots apart and gives them to releases:
// - cameras store in order, and a shot's RAW and JPEG share a file-name
//   stem: consecutive objects with the same stem are one shot;
// - each new shot goes to the oldest release that still owes one and was
//   made before the object was seen; a single release owes one shot, a
//   burst every shot until it is settled (quiet for a while after its
//   press, or another release claims its last shot);
// - a release stops owing its shot after kOwedFor (a shot that never came);
// - an object already taken, one on the card before "connect", a folder and
//   a duplicate event are never a shot of anyone's.
class Ledger {
 public:
  // Named objects kept pending at most: past it, events are counted (as
  // runs of handles, themselves at most this many) but not recorded, and an
  // import finds the rest by comparing the newest folder.
  static constexpr std::size_t kBound = 4096;
  static constexpr std::chrono::seconds kOwedFor{60};
  // Past the bound, room kept for the shots that releases still owe: a
  // backlog of fires is announced all at once to the next look. Once given
  // to their releases, the oldest are let go down to the bound, counted as
  // overflow, so that the newest (a shoot's own) stay recorded.
  static constexpr std::size_t kOwedRoom = kBound;

  using Clock = std::chrono::steady_clock;
  // Seconds as a span of Clock: a request's or a camera's exposure may be
  // any finite number, so NaN and negatives are 0 and anything longer than
  // kLongestSpan is kLongestSpan, which no time point arithmetic overflows.
  static constexpr std::chrono::hours kLongestSpan{24 * 366};
  static Clock::duration span(std::chrono::duration<double> seconds);
  using InfoReader = std::function<std::optional<ObjectInfo>(std::uint32_t)>;

  struct Object {
    std::int64_t seq = 0;  // the order in which it was seen
    std::uint32_t handle = 0;
    Clock::time_point at;            // when its event arrived
    std::optional<ObjectInfo> info;  // once read; absent when the camera cannot describe it
    bool described = false;          // its information was asked for
    bool attributed = false;
    bool named = true;  // an event named it (rather than a comparison of the folder)
    ReleaseId release = 0;
  };

  // What an object is, whatever its handle: handles hold only within a
  // session, and a camera may number its objects anew in the next.
  struct Identity {
    std::uint32_t storage_id = 0;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    std::string filename;
    static Identity of(const ObjectInfo& info) {
      return {info.storage_id, info.format, info.compressed_size, info.filename};
    }
    // A size of 0 is a file described while the camera was still writing
    // it: its size was not known then, so any size is its own.
    bool operator==(const Identity& o) const {
      return storage_id == o.storage_id && format == o.format && filename == o.filename &&
             (size == o.size || size == 0 || o.size == 0);
    }
  };
  // The newest file described in this session, with its handle: after a
  // new session, its handle still naming it tells that nothing moved. The
  // last file attributed is the newest (objects are attributed in the order
  // stored, whatever their handles say).
  std::optional<std::pair<std::uint32_t, Identity>> probe() const { return probe_; }
  // The card's newest file, described elsewhere, when no file of this
  // session is known yet.
  void offer_probe(std::uint32_t handle, const ObjectInfo& info) {
    if (!info.is_folder && !probe_) probe_.emplace(handle, Identity::of(info));
  }
  // An object taken and then deleted from the card; true when it was the
  // probe, which is then dropped for a file still there to be offered.
  bool deleted(std::uint32_t handle) {
    if (!probe_ || probe_->first != handle) return false;
    probe_.reset();
    return true;
  }
  // The pending files, by handle, with what each is.
  std::vector<std::pair<std::uint32_t, Identity>> pending_identities() const;
  // The camera numbered its objects anew: `moves` gives each pending file's
  // new handle (one not in it is gone), `card` every handle the card holds
  // now that is no new object, `newest` the newest file as now numbered.
  // Every other handle is forgotten.
  void renumbered(const std::map<std::uint32_t, std::uint32_t>& moves,
                  const std::vector<std::uint32_t>& card,
                  std::optional<std::pair<std::uint32_t, Identity>> newest);

  // Forgets everything; `before` are the handles on the card at "connect".
  void reset(std::vector<std::uint32_t> before);
  // Handles on the card at "connect", learned later, in the order the
  // camera stored them: events naming them are no new objects from now on.
  // But for the newest few (the last stored): a release made
  // since "connect" may have stored its shot with its events still on their
  // way, so an event naming one of the newest two handles per release owed
  // now, made before the event and within how long it is owed, takes it for
  // new, whether or not the shot's first file has come already.
  void learn_before(const std::vector<std::uint32_t>& before);
  // An object found again under a new numbering is no object from before.
  void not_before(std::uint32_t handle) { before_.erase(handle); }
  // Whether an event named this handle lately (recorded or taken).
  bool knows(std::uint32_t handle) const { return known_.contains(handle); }
  // Runs of recorded handles held (what the record of a session costs).
  std::size_t known_runs() const { return known_.runs(); }

  // An object-stored event naming `handle`, or (`named` false) an object
  // that a comparison of the folder found: false when it was not recorded
  // (a duplicate, an object older than the connection, or past the bound).
  bool seen(std::uint32_t handle, Clock::time_point at, bool named = true);
  // Whether an event has named a file the camera described: the camera's
  // events name their objects.
  bool events_named_a_file() const { return events_named_a_file_; }
  // An event naming no object.
  void seen_unnamed() { ++unnamed_; }
  std::int64_t unnamed() const { return unnamed_; }
  // Takes the reason to compare the newest folder, if there is one: events
  // naming no object (or more than the bound holds) arrived, or a look was
  // made due, since the last call. The reason is used up by the call.
  bool take_look_due() {
    const bool any = unnamed_ != unnamed_looked_ || overflowed_ || look_due_;
    unnamed_looked_ = unnamed_;
    look_due_ = false;
    return any;
  }
  // Events may have been missed (the camera was away): the newest folder
  // must be compared at the next look.
  void look_due() { look_due_ = true; }
  bool look_pending() const { return look_due_; }
  bool overflowed() const { return overflowed_; }
  // After the newest folder was compared: overflowed only while still full.
  void clear_overflow();

  // A release about to be made. `open_ended` for a burst (any number of
  // shots); `extra` lengthens how long its shot is owed (a bulb's time);
  // `exposure` is how long the shutter stays open, when known.
  ReleaseId release(bool open_ended, std::chrono::duration<double> extra = {},
                    std::chrono::duration<double> exposure = {},
                    Clock::time_point at = Clock::now());
  // The camera refused the release: it owes nothing.
  void refused(ReleaseId id);
  // A burst's press ended; it settles once the camera has been quiet for
  // `quiet` after that and after its last object.
  void press_ended(ReleaseId id);
  // Settles the bursts that have been quiet for `quiet`; true when one is
  // still unsettled.
  bool bursts_unsettled(Clock::duration quiet);

  // Reads what is needed and gives each new shot to its release.
  void attribute(const InfoReader& describe);
  // When the shot announced within release `id`'s exposure becomes its
  // own, if one was and no other came: a body whose events come at once.
  std::optional<Clock::time_point> early_shot_decided(ReleaseId id) const;
  // Moves the newest shot of an unsettled burst to `to` and settles the
  // burst; the burst made before `to`, if any.
  void claim_last_burst_shot(ReleaseId to);

  // The objects of a release, or every object, not yet taken, in order.
  // Taking an object ends it: the pointer must not be used after.
  std::vector<Object*> untaken_of(ReleaseId id);
  std::vector<Object*> untaken();
  // How long the release's shutter stays open as far as the camera said
  // (0 when not known, or the release owes nothing any more).
  Clock::duration exposure_of(ReleaseId id) const;
  // Whether a release has received a shot, and whether that shot is whole:
  // a RAW and a JPEG, or a single file on a camera known to store no pairs.
  bool has_shot(ReleaseId id) const;
  bool shot_complete(ReleaseId id) const;
  // How long the camera takes from the end of an exposure to announcing
  // its shot, at the least, as learned from shots that left no doubt (a
  // release, its shot, and no other shot near it); unknown until one did.
  std::optional<Clock::duration> store_time() const { return store_time_; }
  // Whether a shot can be told from one of the camera's own button: not
  // while the button is in use and no store time has been learned.
  bool can_tell() const { return store_time_ || !unowned_seen_; }
  // Whether the camera stores a RAW and a JPEG per shot; unknown until a shot
  // showed it.
  std::optional<bool> pairs() const { return pairs_; }
  // A shot of one file that the camera finished without its pair.
  void single_file_shots() { pairs_ = false; }

  // Whether a file (an object the camera describes, not a folder) is
  // pending, and whether the newest shot is whole (see shot_complete).
  bool file_pending() const;
  bool last_shot_complete() const;

  void take(Object& o);
  std::size_t pending() const;
  // The last time an object was recorded.
  std::optional<Clock::time_point> last_seen() const { return last_seen_; }

 private:
  struct Release {
    ReleaseId id = 0;
    Clock::time_point at;  // objects whose events arrived later may be its shot
    Clock::duration owed_for{};
    Clock::duration exposure{};
    bool open_ended = false;
    bool passed_over = false;  // a shot came after its exposure, too soon to be its own
    std::optional<Clock::time_point> press_end;
    // A shot announced after the release, sooner than its own could be,
    // that no release took: its own after all if nothing else comes.
    std::optional<std::string> early_stem;
  };
  struct Shot {
    ReleaseId release = 0;
    std::string stem;
    bool raw = false;
    bool jpeg = false;
    int files = 0;
  };

  std::map<std::int64_t, Object> objects_;  // the pending ones, by seq
  // Every handle recorded in this session, pending or taken, so that a
  // repeated event never brings an object twice however long the session;
  // a handle the camera could not describe is let go when it is taken.
  HandleRuns known_;
  std::set<std::uint32_t> before_;  // on the card at connect
  // The newest of `before_` when it was learned after "connect", and the
  // releases then owed whose shots they may be (when each was made and how
  // long it was owed). A release that has since received the first file of
  // its shot still counts: the shot's second file may be among them too;
  // one the camera refused does not.
  std::set<std::uint32_t> maybe_owed_;
  struct OwedAtLearning {
    ReleaseId id = 0;
    Clock::time_point at;
    Clock::duration owed_for;
  };
  std::vector<OwedAtLearning> owed_at_learning_;
  // Whether an event for `handle`, one of `before_`, arriving at `at`
  // brings the shot of a release owed when the card was learned; if so the
  // handle is no longer taken for old.
  bool owed_shot_on_its_way(std::uint32_t handle, Clock::time_point at);
  // Handles that events named past the bound, not recorded: counted as
  // pending until a comparison of the folder records them.
  HandleRuns overflow_;
  std::deque<Release> owed_;                       // releases still owed a shot, oldest first
  std::vector<std::pair<ReleaseId, Shot>> shots_;  // the latest shot of each release
  std::optional<Shot> last_shot_;                  // the shot of the last attributed object
  // Shots before the last one still missing their second file: a camera
  // that writes shots back to back may announce a shot's JPEG after the
  // next shot's RAW. Newest last, a few at most.
  std::deque<Shot> unpaired_;
  static constexpr std::size_t kUnpairedKept = 8;
  // Gives `o` to the earlier shot with its stem still missing its second
  // file, if there is one.
  bool joins_unpaired(Object& o, const std::string& stem);
  // A store time measured on a shot, kept once no other shot came within
  // `quiet` of it (a button shot announced just after the release would
  // otherwise pass for the release's own, and teach a time far too short).
  struct Sample {
    Clock::duration store;
    Clock::time_point at;
    Clock::duration quiet;
  };
  // Whether an object announced at `at` may be release `r`'s: not sooner
  // than its exposure and most of the camera's store time after it.
  bool may_be_of(const Release& r, Clock::time_point at) const;
  // Gives a shot to the release it may be, or notes it as one's early shot.
  ReleaseId owner_of(const Object& o, const std::string& stem);
  // Early shots whose time has come become their releases' own.
  void settle_early_shots(Clock::time_point now);
  // Records the shot of `id` whose newest file is `o`.
  void note_shot(ReleaseId id);
  // Lets the oldest recorded object go, counted as overflow.
  void let_go_oldest();
  // Single releases let go of while still owed (more than kOwedKept): each
  // still takes one shot announced after the first of them.
  struct LetGo {
    std::int64_t count = 0;
    Clock::time_point since;
    Clock::time_point until;
  } let_go_;
  // The sample waiting for quiet is kept once `at` is past its quiet; a new
  // `shot` announced within it drops it.
  void settle_sample(Clock::time_point at, bool shot);
  std::optional<Sample> sample_;
  std::optional<std::pair<std::uint32_t, Identity>> probe_;
  std::optional<Clock::time_point> last_shot_at_;  // when the last new shot was announced
  std::optional<Clock::duration> store_time_;
  bool unowned_seen_ = false;  // a shot announced by an event that no release owed
  static constexpr std::size_t kShotsKept = 64;
  static constexpr std::size_t kOwedKept = 1024;
  std::size_t pending_ = 0;
  std::size_t files_pending_ = 0;     // attributed objects that are files
  std::int64_t attributed_upto_ = 0;  // every object up to this seq is attributed
  std::int64_t seq_ = 0;
  ReleaseId next_release_ = 1;
  std::int64_t unnamed_ = 0;
  std::int64_t unnamed_looked_ = 0;
  bool overflowed_ = false;
  bool look_due_ = false;
  bool events_named_a_file_ = false;
  std::optional<bool> pairs_;
  std::optional<Clock::time_point> last_seen_;
};

// A camera file name without its extension, upper-cased: the stem that a
// shot's RAW and JPEG share.
std::string file_stem(std::string_view filename);

// Whether the camera stored file `a` after file `b`: its file number (the
// digits that end the stem, counted up shot by shot, folder number first)
// is higher; the handle tells only when the names do not.
bool stored_after(const ObjectInfo& a, const ObjectInfo& b);

}  // namespace tavro::helper
