// The tethering engine: the card's contents learned and checked across
// sessions, events drained into the ledger, a shot's files collected as they
// are stored, and everything stored since the last look imported.
#include "tethering.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "tavro/log.hpp"
#include "tavro/text.hpp"

namespace tavro::helper {

namespace {

using WallTime = std::chrono::system_clock::time_point;
using Steady = std::chrono::steady_clock;

double ms_between(WallTime from, WallTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A folder that a shot's files can be written into, checked before the
// shutter is released so that no picture is taken that cannot be saved.
void check_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("dir {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(fmt::format("dir {}: not a directory", dir));
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw std::runtime_error(fmt::format("dir {}: not writable", dir));
  }
}

}  // namespace

Card& Tethering::card() {
  camera_();
  if (!card_) throw TavroPTPError(kNoCameraMessage);
  if (!card_known_) {
    learn_card();
  } else if (!check_handles()) {
    resume_check();
  }
  return *card_;
}

void Tethering::refresh_listings() {
  if (card_->refresh_listings()) check_handles();
}

void Tethering::newest_files(const std::function<bool(const ObjectInfo&)>& each) {
  Card& c = card();
  drain_events();
  refresh_listings();
  c.newest_files(each);
}

void Tethering::bound(TavroPTP& cam, const std::optional<std::string>& serial,
                      const std::optional<std::string>& model) {
  card_.emplace(cam);
  ++bindings_;
  const bool same_body = body_serial_ && serial && *body_serial_ == *serial;
  const bool keep = same_body && card_known_;
  if (keep) {
    ledger_.look_due();
  } else {
    import_snap_ = {};
    card_known_ = false;
    ledger_.reset({});
    events_carry_handles_.reset();
  }
  body_serial_ = serial;
  names_.body(serial, model, keep);
}

void Tethering::drain_events() {
  auto [events, dropped] = events_.take();
  if (!card_) return;
  for (const EventSource::Stored& e : events) {
    card_->stored(e.handle);
    if (e.handle) {
      ledger_.seen(*e.handle, e.at);
    } else {
      ledger_.seen_unnamed();
    }
  }
  for (std::int64_t i = 0; i < dropped; ++i) {
    card_->stored(std::nullopt);
    ledger_.seen_unnamed();
  }
}

bool Tethering::check_handles() {
  TavroPTP& cam = camera_();
  const std::pair<std::uint64_t, std::uint64_t> session{bindings_, cam.sessions_opened()};
  if (session == handles_checked_) return false;
  // The session counts as checked only once the check is through: a USB
  // error on the way leaves it for the next request.
  const auto probe = ledger_.probe();
  if (!probe) {
    // Nothing tells whether the folders kept are still numbered so.
    card_->folders_changed();
    handles_checked_ = session;
    return false;
  }
  if (auto info = cam.get_object_info(probe->first);
      info && !info->is_folder && Ledger::Identity::of(*info) == probe->second) {
    handles_checked_ = session;
    return false;
  }
  // Numbered anew (or the newest file known is gone). The files newer than
  // the newest one known again are new; each pending file is found by what
  // it is; the rest of the card is old.
  log::Logger{"tavro_helper"}.debug(
      "The camera's object handles changed with the new session: finding its files again");
  card_->folders_changed();
  const auto wanted = ledger_.pending_identities();
  std::map<std::uint32_t, std::uint32_t> moves;
  std::vector<std::uint32_t> fresh;
  std::optional<std::pair<std::uint32_t, Ledger::Identity>> newest;
  bool anchored = false;
  // Bounded in count and in time: a card of thousands whose newest known
  // file was deleted is not read whole at every new session, and on a body
  // that takes 75 ms an ObjectInfo the check takes a few seconds at most.
  std::size_t left = Ledger::kBound + wanted.size();
  const auto until = Steady::now() + check_for_;
  bool cut = false;
  const std::size_t walked = card_->newest_files([&](const ObjectInfo& i) {
    const Ledger::Identity id = Ledger::Identity::of(i);
    if (!newest) newest.emplace(i.handle, id);
    bool known = id == probe->second;
    for (const auto& [old, what] : wanted) {
      if (what == id && moves.count(old) == 0) {
        moves.emplace(old, i.handle);
        known = true;
        break;
      }
    }
    anchored = anchored || known;
    if (!anchored) fresh.push_back(i.handle);
    cut = Steady::now() >= until;
    return !cut && --left > 0 && (!anchored || moves.size() < wanted.size());
  });
  // The pending files the check had no time for are looked for by later
  // requests, further down the card; till then they count as pending.
  unchecked_.clear();
  unanchored_.reset();
  checked_upto_ = walked;
  if (cut && !anchored) unanchored_ = probe->second;  // what is met before it is new
  if (cut) {
    for (Ledger::Object* o : ledger_.untaken()) {
      if (o->info && !o->info->is_folder && moves.count(o->handle) == 0) {
        unchecked_.push_back(Ledger::Identity::of(*o->info));
        ledger_.take(*o);
      }
    }
  }
  // Nothing known was found again: nothing is taken for new, rather than
  // the whole card.
  if (!anchored && !cut) fresh.clear();
  Card::Snapshot snap = card_->snapshot();
  std::vector<std::uint32_t> old;
  for (std::uint32_t h : snap.handles) {
    if (std::find(fresh.begin(), fresh.end(), h) == fresh.end()) old.push_back(h);
  }
  ledger_.renumbered(moves, old, newest);
  const auto now = Steady::now();
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) ledger_.seen(*it, now, false);
  import_snap_ = std::move(snap);
  handles_checked_ = session;
  return true;
}

// Looks further down the card, for a few seconds, for the pending files a
// check after a new numbering had no time for; each found is recorded under
// its new handle. Past the card's end, what was not found is gone.
void Tethering::resume_check() {
  if (unchecked_.empty() && !unanchored_) return;
  const auto until = Steady::now() + check_for_;
  const auto now = Steady::now();
  bool go_on = true;
  checked_upto_ = card_->newest_files(
      [&](const ObjectInfo& i) {
        const Ledger::Identity id = Ledger::Identity::of(i);
        auto it = std::find(unchecked_.begin(), unchecked_.end(), id);
        if (unanchored_ && id == *unanchored_) {
          unanchored_.reset();  // the newest file known before: the rest is old
        } else if (unanchored_ || it != unchecked_.end()) {
          if (it != unchecked_.end()) unchecked_.erase(it);
          ledger_.not_before(i.handle);
          ledger_.seen(i.handle, now, false);
        }
        go_on = (unanchored_ || !unchecked_.empty()) && Steady::now() < until;
        return go_on;
      },
      checked_upto_);
  if (go_on) {  // the whole card was looked at
    unchecked_.clear();
    unanchored_.reset();
  }
}

// What the card held at "connect", learned at the first request that needs
// it. Shots stored since then are not taken for the card's old contents:
// the objects that events named are new, and each event that named nothing
// stands for one of the newest objects of the folder. Events naming old
// objects that come after this are known for what they are.
void Tethering::learn_card() {
  TavroPTP& cam = camera_();
  drain_events();
  card_->refresh_listings();  // what this session stored is listed too
  Card::Snapshot snap = card_->snapshot();
  // What the newest object is, so that a later session can tell whether the
  // camera numbered its objects anew.
  handles_checked_ = {bindings_, cam.sessions_opened()};
  if (!snap.handles.empty()) {
    if (auto newest = cam.get_object_info(snap.handles.back()))
      ledger_.offer_probe(newest->handle, *newest);
  }
  // The objects stored since "connect": those named by events (already
  // recorded), or, on a camera whose events named none, as many of the
  // last listed as events came (left out of the baseline, the next
  // comparison finds them).
  std::set<std::uint32_t> fresh;
  for (std::uint32_t h : snap.handles) {
    if (ledger_.knows(h)) fresh.insert(h);
  }
  std::int64_t unnamed = fresh.empty() ? ledger_.unnamed() : 0;
  // Whatever the camera listed after a shot of this session (it lists in
  // the order stored) is of this session too: a shot whose events are
  // still on their way is not taken for one from before "connect".
  if (!fresh.empty()) {
    for (auto it = snap.handles.rbegin(); it != snap.handles.rend() && !ledger_.knows(*it); ++it)
      fresh.insert(*it);
  }
  for (auto it = snap.handles.rbegin(); it != snap.handles.rend() && unnamed > 0; ++it, --unnamed) {
    fresh.insert(*it);
  }
  std::vector<std::uint32_t> old;
  old.reserve(snap.handles.size());
  for (std::uint32_t h : snap.handles) {
    if (fresh.count(h) == 0) old.push_back(h);
  }
  ledger_.learn_before(old);
  snap.set(std::move(old));
  import_snap_ = std::move(snap);
  card_known_ = true;
}

// ---- the ledger's objects saved into a folder ----

Saver Tethering::saver_for(const std::string& dir, ShotFiles format, const NameTemplate& name,
                           bool delete_after) {
  Saver saver(camera_(), ledger_, names_, dir, format, name);
  saver.delete_after = delete_after;
  saver.deleted = [this](std::uint32_t handle) { forget_deleted(handle); };
  return saver;
}

void Tethering::forget_deleted(std::uint32_t handle) {
  if (card_) card_->deleted(handle);
  std::erase(import_snap_.handles, handle);
  if (!ledger_.deleted(handle) || !card_) return;
  // The probe named the deleted file: the newest file left is the one that
  // tells, at the next session, whether the camera numbered its objects anew.
  try {
    card_->newest_files([&](const ObjectInfo& i) {
      ledger_.offer_probe(i.handle, i);
      return false;
    });
  } catch (const usb::UsbError&) {
    throw;
  } catch (const std::exception& e) {
    log::Logger{"tavro_helper"}.debug("No newest file after a deletion: {}", e.what());
  }
}

namespace {

// How long the camera may take to store the next file of a shot (the JPEG
// after its RAW) while it is not known whether it stores pairs; when it is
// known to, how long the pair's second file is waited for at most.
constexpr auto kGrace = std::chrono::milliseconds(1000);
constexpr auto kPairWait = std::chrono::milliseconds(3000);
// A burst is over once the camera has been this quiet after its press.
constexpr auto kQuiet = std::chrono::milliseconds(1000);

}  // namespace

void Tethering::attribute() {
  ledger_.attribute([this](std::uint32_t handle) {
    auto info = describe(camera_(), handle);
    // A new folder: the folders kept for the session are listed again.
    if (info && info->is_folder && card_) card_->folders_changed();
    return info;
  });
  // Only a file that an event named tells that events name their objects: a
  // comparison of the folder finds files whatever the events carry.
  if (ledger_.events_named_a_file()) events_carry_handles_ = true;
}

void Tethering::find_by_folder(const Card::Snapshot& before) {
  Card& card = this->card();
  // Under a new numbering, what is new was recorded while finding the
  // files again, and `before` names nothing any more.
  if (!(card.refresh_listings() && check_handles())) {
    const auto now = Steady::now();
    std::vector<std::uint32_t> listed;
    for (std::uint32_t h : card.new_since(before, &listed)) ledger_.seen(h, now, false);
    note_listing_order(listed);
  }
  ledger_.clear_overflow();
}

// Where each pending object stands in the camera's listing: a shot whose
// files came one by an event and one by the listing keeps the order the
// camera stored them in.
void Tethering::note_listing_order(const std::vector<std::uint32_t>& listed) {
  listing_order_.clear();
  std::set<std::uint32_t> pending;
  for (const Ledger::Object* o : ledger_.untaken()) pending.insert(o->handle);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (pending.count(listed[i]) != 0) listing_order_.emplace(listed[i], i);
  }
}

namespace {

const char* stopped_text(bool gone = false) {
  return gone ? "stopped: the camera was disconnected" : "stopped: a stop signal arrived";
}

}  // namespace

// ---- a shot and its files ----

ShootResult Tethering::shoot(const ShootRequest& request, const Release& release) {
  check_dir(request.dir);  // before the shutter moves: no picture that cannot be saved
  const bool first_look = !card_known_;
  Card& card = this->card();
  const bool listening = events_.running();
  drain_events();
  // A camera not known to name its objects in its events: what the card
  // holds now (the first look's listing, when this request made it), so
  // that one listing afterwards tells the new files apart.
  std::optional<Card::Snapshot> before;
  if (listening && events_carry_handles_ != true) {
    if (first_look) {
      before = import_snap_;
    } else {
      refresh_listings();
      // What bare events announced since the last look is recorded before
      // the release: the late shot of a shoot that gave up goes to its
      // release.
      if (ledger_.take_look_due()) {
        find_by_folder(import_snap_);
        attribute();
      }
      before = card.snapshot();
    }
  }
  const bool after_burst = ledger_.bursts_unsettled(kQuiet);

  ShootResult result;
  WallTime released{};
  ReleaseId id = 0;
  const auto release_time = Steady::now();
  result.shot = release(&released, &id);
  Saver saver = saver_for(request.dir, request.format, request.name, request.delete_after);
  if (!result.shot.fired) {
    const std::string why = release_refusal(camera_());
    saver.errors.push_back("the camera did not accept the release" +
                           (why.empty() ? "" : ": " + why));
  } else if (!listening) {
    saver.errors.emplace_back("the camera has no event endpoint: the shot cannot be confirmed");
  } else {
    try {
      // The exposure the camera accepted, not the one asked for.
      const double exposure_s = std::chrono::duration<double>(ledger_.exposure_of(id)).count();
      collect_shot(id, request.timeout_s, exposure_s, after_burst, before, saver);
      // Objects announced since the release that the camera cannot describe
      // belong to no shot; they are reported here rather than left pending.
      for (Ledger::Object* o : ledger_.untaken()) {
        if (o->described && !o->info && o->at > release_time) saver.save(*o);
      }
    } catch (const std::exception& e) {
      saver.errors.push_back(e.what());
    }
    if (saver.in_doubt && saver.files.empty()) {
      saver.errors.emplace_back(
          "the camera's button is in use and the shot cannot yet be told from its shots: "
          "the files are left for import");
    }
    if (saver.files.empty() && saver.errors.empty()) {
      saver.errors.push_back(fmt::format("the shot stored no {} file", to_string(request.format)));
    }
  }
  result.files = std::move(saver.files);
  if (saver.last_closed) result.ms_to_files = ms_between(released, *saver.last_closed);
  result.errors = std::move(saver.errors);
  return result;
}

// Waits for the objects of release `id` and saves each as soon as it is
// known to be this release's, until the shot is whole or `timeout_s` passes.
void Tethering::collect_shot(ReleaseId id, double timeout_s, double exposure_s, bool after_burst,
                             std::optional<Card::Snapshot>& before, Saver& saver) {
  const auto released = Steady::now();
  const std::int64_t unnamed_before = ledger_.unnamed();
  // After a burst: quiet is counted from the end of this shot's exposure.
  const auto exposed = released + Ledger::span(std::chrono::duration<double>(exposure_s));
  const auto deadline = released + Ledger::span(std::chrono::duration<double>(timeout_s));
  bool compared = false;
  std::optional<Steady::time_point> unnamed_since;
  for (;;) {
    drain_events();
    attribute();
    const auto last = ledger_.last_seen();
    const bool seen_since = last && *last > released;
    if (!after_burst) {
      // While a shot cannot be told from one of the camera's button, its
      // files are left for import rather than risk handing over another.
      if (!ledger_.can_tell() && ledger_.has_shot(id)) {
        saver.in_doubt = true;
      } else {
        for (Ledger::Object* o : ledger_.untaken_of(id)) {
          if (!saver.save(*o)) return;  // its error says why
        }
      }
      if (ledger_.shot_complete(id)) return;
    }
    if (before && !unnamed_since && ledger_.unnamed() > unnamed_before) {
      unnamed_since = Steady::now();
    }

    auto until = deadline;
    const auto early = ledger_.early_shot_decided(id);
    if (after_burst && seen_since) {
      until = std::min(deadline, std::max(*last, exposed) + kQuiet);
    } else if (ledger_.has_shot(id)) {
      until = std::min(deadline, *last + (ledger_.pairs() == true ? kPairWait : kGrace));
    } else if (early) {
      until = std::min(deadline, *early);
    } else if (unnamed_since && !compared) {
      until = std::min(deadline, *unnamed_since + kGrace);
    }
    const WaitEnd end = wait_events(until);
    if (end == WaitEnd::events) continue;
    if (end == WaitEnd::gone || end == WaitEnd::interrupted) {
      saver.errors.emplace_back(stopped_text(end == WaitEnd::gone));
      return;
    }
    if (Steady::now() >= deadline) {
      if (ledger_.has_shot(id)) return;
      const std::string waited = format_double(timeout_s);
      saver.errors.push_back(
          seen_since || unnamed_since
              ? fmt::format("the shot's files did not arrive within {} s", waited)
              : fmt::format("no object-stored event within {} s", waited));
      if (ledger_.overflowed()) {
        saver.errors.push_back(fmt::format(
            "more objects are pending than are kept ({}): an import brings them", Ledger::kBound));
      }
      return;
    }
    if (after_burst && seen_since) {
      // The camera went quiet: the last shot is this release's, the rest the
      // burst's.
      ledger_.claim_last_burst_shot(id);
      after_burst = false;
    } else if (ledger_.has_shot(id)) {
      if (!ledger_.pairs()) ledger_.single_file_shots();  // the second file never came
      return;
    } else if (early) {
      continue;  // the next look gives the early shot to this release
    } else if (unnamed_since && !compared) {
      find_by_folder(*before);
      compared = true;
    } else if (compared) {
      saver.errors.emplace_back("the shot's files could not be found on the card");
      return;
    }
  }
}

// ---- everything stored since the last look ----

namespace {

// The number a camera gives a file in its name (1000001 for P1000001.RW2):
// the last run of digits in the stem; absent when there is none.
std::optional<std::uint64_t> file_number(const Ledger::Object& o) {
  if (!o.info) return std::nullopt;
  const std::string stem = file_stem(o.info->filename);
  auto end = stem.find_last_of("0123456789");
  if (end == std::string::npos) return std::nullopt;
  auto begin = stem.find_last_not_of("0123456789", end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  if (end + 1 - begin > 18) begin = end + 1 - 18;
  return std::stoull(stem.substr(begin, end + 1 - begin));
}

using Group = std::vector<Ledger::Object*>;

// Each shot's files side by side, in the order recorded: a file joins the
// first one before it with its stem while that shot is not yet whole, so
// that a JPEG announced after the next shot's RAW still follows its own.
std::vector<Group> shots_of(const std::vector<Ledger::Object*>& objects) {
  std::vector<Group> shots;
  std::map<std::string, std::size_t> open;  // stem -> its shot still missing a file
  for (Ledger::Object* o : objects) {
    if (!o->info || o->info->is_folder) {
      shots.push_back({o});
      continue;
    }
    const std::string stem = file_stem(o->info->filename);
    if (auto it = open.find(stem); it != open.end()) {
      shots[it->second].push_back(o);
      open.erase(it);  // a RAW and its JPEG: whole
      continue;
    }
    open[stem] = shots.size();
    shots.push_back({o});
  }
  return shots;
}

// The objects in the order stored: the order of the camera's events, and
// for objects a listing found, the order of the listing, placed among the
// others by their file numbers; a shot's files side by side.
std::vector<Ledger::Object*> side_by_side(const std::vector<Ledger::Object*>& objects,
                                          const std::map<std::uint32_t, std::size_t>& listed_at) {
  std::vector<Group> named, listed;
  for (Group& g : shots_of(objects)) {
    // A shot's files in the order the listing gave, when it gave them all.
    const auto at = [&](const Ledger::Object* o) { return listed_at.find(o->handle); };
    if (std::all_of(g.begin(), g.end(), [&](auto* o) { return at(o) != listed_at.end(); })) {
      std::stable_sort(g.begin(), g.end(),
                       [&](auto* a, auto* b) { return at(a)->second < at(b)->second; });
    }
    (g.front()->named ? named : listed).push_back(std::move(g));
  }
  std::vector<Ledger::Object*> out;
  out.reserve(objects.size());
  std::size_t n = 0, l = 0;
  while (n < named.size() || l < listed.size()) {
    bool take_listed = n == named.size();
    if (!take_listed && l < listed.size()) {
      const auto a = file_number(*named[n].front());
      const auto b = file_number(*listed[l].front());
      take_listed = a && b ? *b < *a : listed[l].front()->seq < named[n].front()->seq;
    }
    const Group& g = take_listed ? listed[l++] : named[n++];
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

}  // namespace

ImportResult Tethering::import(const ImportRequest& request) {
  check_dir(request.dir);
  Card& card = this->card();
  const bool listening = events_.running();
  Saver saver = saver_for(request.dir, request.format, request.name, request.delete_after);
  saver.only_stems = request.stems;
  ImportResult result;
  try {
    drain_events();
    attribute();
    const bool by_folder =
        events_carry_handles_ != true || ledger_.overflowed() || ledger_.look_pending();
    if (by_folder && ledger_.take_look_due()) find_by_folder(import_snap_);
    attribute();
    if (!ledger_.file_pending() && request.wait_s > 0 && listening) {
      // The first file, then the second of its pair: at most kGrace more,
      // ended as soon as the shot is whole. Whatever else comes meanwhile
      // (the next frames at any cadence) is taken if complete or left
      // pending, so that the reply is bounded whatever the camera does.
      // Events that bring no file (a folder, a duplicate, an unknown
      // handle, a bare event that the newest folder does not bear out) do
      // not end the wait.
      const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                std::chrono::duration<double>(request.wait_s));
      WaitEnd end = WaitEnd::time;
      while ((end = wait_events(deadline)) == WaitEnd::events) {
        drain_events();
        attribute();
        if (events_carry_handles_ != true && ledger_.take_look_due()) {
          find_by_folder(import_snap_);
          attribute();
        }
        if (!ledger_.file_pending()) continue;
        const auto pair_until = Steady::now() + kGrace;
        while (!ledger_.last_shot_complete() &&
               (end = wait_events(pair_until)) == WaitEnd::events) {
          drain_events();
          attribute();
        }
        break;
      }
      if (end == WaitEnd::gone) throw usb::UsbError(usb::kErrorNoDevice);
      if (end == WaitEnd::interrupted) saver.errors.emplace_back(stopped_text());
    }
    if (ledger_.take_look_due()) find_by_folder(import_snap_);
    attribute();
    for (Ledger::Object* o : side_by_side(ledger_.untaken(), listing_order_)) {
      if (static_cast<std::int64_t>(saver.files.size()) >= request.limit) break;
      // A stop ends the import between downloads: what landed is answered,
      // the rest stays pending.
      if (interrupted_ && interrupted_()) {
        if (saver.errors.empty()) saver.errors.emplace_back(stopped_text());
        break;
      }
      if (!saver.save(*o)) break;
    }
    // The next comparison starts from here once nothing is left unrecorded.
    if (by_folder && ledger_.pending() == 0 && !ledger_.overflowed())
      import_snap_ = card.snapshot();
  } catch (const usb::UsbError& e) {
    // A camera that is gone fails the request as every other request does,
    // unless files landed first: those are answered.
    if (e.code() == usb::kErrorNoDevice && saver.files.empty()) throw;
    saver.errors.push_back(e.what());
  } catch (const std::exception& e) {
    saver.errors.push_back(e.what());
  }
  if (saver.gone && saver.files.empty()) throw usb::UsbError(usb::kErrorNoDevice);
  result.files = std::move(saver.files);
  result.pending = static_cast<std::int64_t>(ledger_.pending() + unchecked_.size());
  result.errors = std::move(saver.errors);
  return result;
}

}  // namespace tavro::helper
