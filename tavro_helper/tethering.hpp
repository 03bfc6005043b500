// The tethering engine: which of the objects the camera stores are whose
// shots (the ledger), what the card held at "connect" and at the last look
// (the card), and saving them into the host's folder, for "shoot", "import",
// "files" and the newest file of "download".
//
// It runs on the command thread only and holds no lock: the camera's events
// come from an EventSource (the listener, which has its own), and the camera
// from the service, which binds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "ledger.hpp"
#include "listener.hpp"
#include "saving.hpp"
#include "tavro/card.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

class Tethering {
 public:
  // The bound camera with its session open; throws when none is bound.
  using CameraAccess = std::function<TavroPTP&()>;
  // Releases the shutter once for a shot: the release's place in the
  // ledger, and when the release command went out.
  using Release =
      std::function<Shot(std::chrono::system_clock::time_point* released, ReleaseId* release)>;

  Tethering(CameraAccess camera, EventSource& events)
      : camera_(std::move(camera)), events_(events) {}

  // A camera is bound anew ("connect"): `cam` with its serial and model.
  // The same body again keeps what was pending and looks at the card at the
  // next import, so that the shots stored while the cable was out come too.
  void bound(TavroPTP& cam, const std::optional<std::string>& serial,
             const std::optional<std::string>& model);
  // The camera is about to be let go of: nothing is asked of it any more.
  void unbound() { card_.reset(); }
  // The camera's session was opened again.
  void session_opened() {
    if (card_) card_->session_opened();
  }

  // The ledger, for the releases that "fire" makes.
  Ledger& ledger() { return ledger_; }
  // How long a check of the handles after a new numbering may read the
  // card, in one request.
  void set_check_time(std::chrono::steady_clock::duration d) { check_for_ = d; }
  // Asked while a shot or an import waits for the camera: true ends the wait.
  void set_interrupted(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

  // The card, what it held at "connect" learned first when not yet known.
  Card& card();
  // The card's files, newest first, until `each` answers false; what this
  // session stored is listed too.
  void newest_files(const std::function<bool(const ObjectInfo&)>& each);

  // A single shot released by `release` whose files land in the request's
  // folder (the confirmation is the caller's to add).
  ShootResult shoot(const ShootRequest& request, const Release& release);
  // Everything the camera stored since "connect" that no shot or import took.
  ImportResult import(const ImportRequest& request);

 private:
  using Steady = std::chrono::steady_clock;
  using WaitEnd = EventSource::WaitEnd;

  WaitEnd wait_events(Steady::time_point until) { return events_.wait(until, interrupted_); }
  // Moves what the listener recorded into the ledger and the card.
  void drain_events();
  void attribute();
  // Objects found by comparing the newest folder with `before`, recorded.
  void find_by_folder(const Card::Snapshot& before);
  void note_listing_order(const std::vector<std::uint32_t>& listed);
  void collect_shot(ReleaseId id, double timeout_s, double exposure_s, bool after_burst,
                    std::optional<Card::Snapshot>& before, Saver& saver);
  void learn_card();
  // Opens the session anew when the listings need it, then checks that the
  // handles kept still name the same objects.
  void refresh_listings();
  // After a new session: whether the camera numbered its objects anew; if
  // so, what is kept is found again by what each object is, and the objects
  // newer than all of it are recorded as new.
  bool check_handles();
  // A saved object that was deleted from the card: nothing kept names it
  // any more, and a newer file than the rest takes its place as the probe.
  void forget_deleted(std::uint32_t handle);
  // The saver of a shot or an import into the request's folder.
  Saver saver_for(const std::string& dir, ShotFiles format, const NameTemplate& name,
                  bool delete_after);
  void resume_check();

  CameraAccess camera_;
  EventSource& events_;
  std::function<bool()> interrupted_;
  std::optional<Card> card_;
  Ledger ledger_;
  // Where the pending objects stood in the last listing compared.
  std::map<std::uint32_t, std::size_t> listing_order_;
  Card::Snapshot import_snap_;  // the newest folder at connect and after each import
  // What the card held at connect is known: learned by the first request
  // that needs it, not by "connect" itself.
  bool card_known_ = false;
  // Cameras bound so far: each "connect" makes a new driver object, whose
  // count of sessions starts again, and may come to stand where an earlier
  // one stood.
  std::uint64_t bindings_ = 0;
  // The session whose handles were last checked: the binding, and its
  // driver's count of sessions opened.
  std::pair<std::uint64_t, std::uint64_t> handles_checked_{0, 0};
  std::chrono::steady_clock::duration check_for_ = std::chrono::seconds(3);
  // Pending files a check after a new numbering had no time to find, and
  // how far down the card (handles walked) it looked.
  std::vector<Ledger::Identity> unchecked_;
  std::size_t checked_upto_ = 0;
  // The newest file known before the new numbering, while the check has not
  // met it yet: every file met before it is new.
  std::optional<Ledger::Identity> unanchored_;
  // The serial number of the body connected last: a "connect" to the same
  // body keeps what was pending.
  std::optional<std::string> body_serial_;
  ShotNames names_;  // what saved shots are called
  // Whether this camera's object-stored events name a file by its handle;
  // unknown until a shot shows it.
  std::optional<bool> events_carry_handles_;
};

}  // namespace tavro::helper
