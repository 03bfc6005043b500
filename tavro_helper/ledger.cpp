#include "ledger.hpp"

#include <algorithm>
#include <iterator>

namespace tavro::helper {

bool HandleRuns::contains(std::uint32_t h) const {
  auto it = runs_.upper_bound(h);
  if (it == runs_.begin()) return false;
  --it;
  return h <= it->second;
}

void HandleRuns::insert(std::uint32_t h) {
  if (contains(h)) return;
  ++size_;
  auto next = runs_.upper_bound(h);
  const bool joins_next = next != runs_.end() && h != 0xFFFFFFFFu && next->first == h + 1;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->second != 0xFFFFFFFFu && prev->second + 1 == h) {
      prev->second = joins_next ? next->second : h;
      if (joins_next) runs_.erase(next);
      return;
    }
  }
  const std::uint32_t last = joins_next ? next->second : h;
  if (joins_next) runs_.erase(next);
  runs_.emplace(h, last);
}

void HandleRuns::erase(std::uint32_t h) {
  auto it = runs_.upper_bound(h);
  if (it == runs_.begin()) return;
  --it;
  if (h > it->second) return;
  --size_;
  const std::uint32_t first = it->first;
  const std::uint32_t last = it->second;
  runs_.erase(it);
  if (first < h) runs_.emplace(first, h - 1);
  if (h < last) runs_.emplace(h + 1, last);
}

namespace {

// The number that ends a file's stem (P1000123 gives 1000123), if any.
std::optional<std::uint64_t> file_number(const std::string& stem) {
  std::size_t first = stem.size();
  while (first > 0 && stem[first - 1] >= '0' && stem[first - 1] <= '9') --first;
  if (first == stem.size() || stem.size() - first > 18) return std::nullopt;
  return std::stoull(stem.substr(first));
}

}  // namespace

bool stored_after(const ObjectInfo& a, const ObjectInfo& b) {
  const auto na = file_number(file_stem(a.filename));
  const auto nb = file_number(file_stem(b.filename));
  if (na && nb && *na != *nb) return *na > *nb;
  return a.handle > b.handle;
}

std::string file_stem(std::string_view filename) {
  const auto dot = filename.rfind('.');
  std::string stem(dot == std::string_view::npos ? filename : filename.substr(0, dot));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stem;
}

void Ledger::reset(std::vector<std::uint32_t> before) {
  *this = Ledger();
  before_.insert(before.begin(), before.end());
}

void Ledger::learn_before(const std::vector<std::uint32_t>& before) {
  for (std::uint32_t h : before) {
    if (!known_.contains(h)) before_.insert(h);
  }
  maybe_owed_.clear();
  owed_at_learning_.clear();
  for (const Release& r : owed_) owed_at_learning_.push_back({r.id, r.at, r.owed_for});
  std::size_t newest = 2 * owed_at_learning_.size();
  for (auto it = before.rbegin(); it != before.rend() && newest > 0; ++it, --newest) {
    if (before_.count(*it) != 0) maybe_owed_.insert(*it);
  }
}

bool Ledger::owed_shot_on_its_way(std::uint32_t handle, Clock::time_point at) {
  if (maybe_owed_.count(handle) == 0) return false;
  // Whether the release is still owed does not matter: the first file of
  // its shot, attributed before this event came, took it off the owed.
  const bool owed =
      std::any_of(owed_at_learning_.begin(), owed_at_learning_.end(),
                  [&](const OwedAtLearning& r) { return r.at < at && at - r.at <= r.owed_for; });
  if (!owed) return false;
  maybe_owed_.erase(handle);
  before_.erase(handle);
  return true;
}

bool Ledger::seen(std::uint32_t handle, Clock::time_point at, bool named) {
  if (known_.contains(handle)) return false;
  if (before_.count(handle) != 0 && !owed_shot_on_its_way(handle, at)) return false;
  // Past the bound only a shot that a single release still owes is kept:
  // a shot of the service's own must never be hidden by a backlog.
  // A few places more at most: a hostile stream of events while a release
  // is owed must not grow the record without end.
  const bool owed =
      pending_ < kBound + kOwedRoom &&
      (let_go_.count > 0 || std::any_of(owed_.begin(), owed_.end(), [&](const Release& r) {
         return !r.open_ended && r.at < at;
       }));
  if (pending_ >= kBound && !owed) {
    overflowed_ = true;
    if (overflow_.contains(handle) || overflow_.runs() < kBound) overflow_.insert(handle);
    return false;
  }
  overflow_.erase(handle);
  known_.insert(handle);
  Object o;
  o.seq = ++seq_;
  o.handle = handle;
  o.at = at;
  o.named = named;
  objects_.emplace(o.seq, std::move(o));
  ++pending_;
  last_seen_ = at;
  return true;
}

Ledger::Clock::duration Ledger::span(std::chrono::duration<double> seconds) {
  const std::chrono::duration<double> longest = kLongestSpan;
  if (!(seconds.count() > 0)) return Clock::duration::zero();
  if (seconds >= longest) return kLongestSpan;
  return std::chrono::duration_cast<Clock::duration>(seconds);
}

ReleaseId Ledger::release(bool open_ended, std::chrono::duration<double> extra,
                          std::chrono::duration<double> exposure, Clock::time_point at) {
  Release r;
  r.id = next_release_++;
  r.at = at;
  r.owed_for = kOwedFor + span(extra);
  r.exposure = std::max(span(exposure), span(extra));
  r.open_ended = open_ended;
  // Releases that no shot paid for are let go here too, so that a long run
  // of "fire" without a look at the card keeps the record small.
  while (!owed_.empty() &&
         (owed_.size() >= kOwedKept ||
          (!owed_.front().open_ended && r.at - owed_.front().at > owed_.front().owed_for))) {
    const Release& old = owed_.front();
    if (!old.open_ended && r.at - old.at <= old.owed_for) {
      // Still owed: counted, so that its shot is no button's.
      if (let_go_.count++ == 0) let_go_.since = old.at;
      let_go_.until = std::max(let_go_.until, old.at + old.owed_for);
    }
    owed_.pop_front();
  }
  owed_.push_back(r);
  return r.id;
}

void Ledger::clear_overflow() {
  overflowed_ = pending_ >= kBound;
  // Room was left: the comparison recorded every object it found.
  if (!overflowed_) overflow_.clear();
}

void Ledger::refused(ReleaseId id) {
  std::erase_if(owed_at_learning_, [&](const OwedAtLearning& r) { return r.id == id; });
  owed_.erase(
      std::remove_if(owed_.begin(), owed_.end(), [&](const Release& r) { return r.id == id; }),
      owed_.end());
}

void Ledger::press_ended(ReleaseId id) {
  for (Release& r : owed_) {
    if (r.id == id) r.press_end = Clock::now();
  }
}

bool Ledger::bursts_unsettled(Clock::duration quiet) {
  const auto now = Clock::now();
  bool unsettled = false;
  for (auto it = owed_.begin(); it != owed_.end();) {
    if (it->open_ended && it->press_end) {
      const auto last = std::max(*it->press_end, last_seen_.value_or(*it->press_end));
      if (now - last >= quiet) {
        it = owed_.erase(it);
        continue;
      }
    }
    unsettled = unsettled || it->open_ended;
    ++it;
  }
  return unsettled;
}

bool Ledger::may_be_of(const Release& r, Clock::time_point at) const {
  // Three quarters of the least store time seen: a camera's store time
  // varies with the card and the picture, a button shot pressed just before
  // the release is announced well before it.
  const Clock::duration store = store_time_ ? *store_time_ * 3 / 4 : Clock::duration{};
  return at > r.at + r.exposure + store;
}

void Ledger::settle_sample(Clock::time_point at, bool shot) {
  if (!sample_ || at <= sample_->at) return;
  if (at > sample_->at + sample_->quiet) {
    store_time_ = store_time_ ? std::min(*store_time_, sample_->store) : sample_->store;
  } else if (!shot) {
    return;  // still within its quiet: nothing is known yet
  }
  sample_.reset();
}

void Ledger::attribute(const InfoReader& describe) {
  const auto now = Clock::now();
  settle_sample(now, false);
  settle_early_shots(now);
  // A single release whose shot never came stops owing it.
  owed_.erase(
      std::remove_if(owed_.begin(), owed_.end(),
                     [&](const Release& r) { return !r.open_ended && now - r.at > r.owed_for; }),
      owed_.end());
  if (let_go_.count > 0 && now > let_go_.until) let_go_.count = 0;
  // Objects are recorded in order and attributed in order: the pass starts
  // after the last one attributed, so that each object costs one visit.
  for (auto it = objects_.upper_bound(attributed_upto_); it != objects_.end();) {
    Object& o = it->second;
    if (!o.attributed && !o.described) {
      o.info = describe(o.handle);
      o.described = true;
    }
    attributed_upto_ = o.seq;
    if (o.attributed) {
      ++it;
      continue;
    }
    o.attributed = true;
    if (!o.info) {  // gone, or not an object the camera describes
      ++it;
      continue;
    }
    if (!o.info->is_folder) {
      ++files_pending_;
      probe_.emplace(o.handle, Identity::of(*o.info));
    }
    if (o.named && !o.info->is_folder) events_named_a_file_ = true;
    if (o.info->is_folder) {
      // A new folder: its files have events of their own.
      it = objects_.erase(it);
      --pending_;
      continue;
    }
    ++it;
    std::string stem = file_stem(o.info->filename);
    if (last_shot_ && last_shot_->files == 1 && last_shot_->stem == stem) {
      // The second file of the shot before.
      Shot& shot = *last_shot_;
      shot.files = 2;
      shot.raw = shot.raw || o.info->is_raw;
      shot.jpeg = shot.jpeg || o.info->is_jpeg;
      if (shot.raw && shot.jpeg) pairs_ = true;
      o.release = shot.release;
    } else if (joins_unpaired(o, stem)) {
      continue;
    } else {
      if (last_shot_ && last_shot_->files == 1) {
        unpaired_.push_back(*last_shot_);
        if (unpaired_.size() > kUnpairedKept) unpaired_.pop_front();
        if (pairs_ != true) pairs_ = false;
      }
      if (o.named) settle_sample(o.at, true);
      const ReleaseId owner = owner_of(o, stem);
      last_shot_at_ = o.at;
      last_shot_ = Shot{owner, std::move(stem), o.info->is_raw, o.info->is_jpeg, 1};
      o.release = owner;
    }
    if (o.release > 0) note_shot(o.release);
  }
  // Past the bound, the shots given longest ago are let go to the overflow.
  while (pending_ > kBound && !objects_.empty() && objects_.begin()->second.attributed) {
    let_go_oldest();
  }
}

bool Ledger::joins_unpaired(Object& o, const std::string& stem) {
  auto open = std::find_if(unpaired_.begin(), unpaired_.end(),
                           [&](const Shot& s) { return s.stem == stem; });
  if (open == unpaired_.end()) return false;
  Shot shot = *open;
  unpaired_.erase(open);
  shot.files = 2;
  shot.raw = shot.raw || o.info->is_raw;
  shot.jpeg = shot.jpeg || o.info->is_jpeg;
  if (shot.raw && shot.jpeg) pairs_ = true;
  o.release = shot.release;
  // Its first file may be taken already: the shot kept is brought up to
  // date rather than counted again from the pending objects.
  for (auto& [release, kept] : shots_) {
    if (release == shot.release && kept.stem == stem) kept = shot;
  }
  return true;
}

ReleaseId Ledger::owner_of(const Object& o, const std::string& stem) {
  if (o.named && owed_.size() == 1 && let_go_.count == 0 && !owed_.front().open_ended &&
      o.at > owed_.front().at + owed_.front().exposure) {
    // Only the one release was owed: the time to this shot, its own or
    // one passed over, is a store time once nothing else comes close
    // after it. A card writes one shot after another: one announced
    // after the release waited for it, and is counted from its
    // announcement.
    const Release& r = owed_.front();
    const auto exposed = r.at + r.exposure;
    const auto from = last_shot_at_ ? std::max(exposed, *last_shot_at_) : exposed;
    sample_ = Sample{o.at - from, o.at,
                     std::max<Clock::duration>(std::chrono::seconds(1), 2 * (o.at - r.at))};
  }
  // Releases let go of are older than every one kept: theirs come first.
  if (let_go_.count > 0 && o.at > let_go_.since) {
    --let_go_.count;
    return kReleaseLetGo;
  }
  for (auto r = owed_.begin(); r != owed_.end(); ++r) {
    // Released after this object was stored, or too soon before.
    if (!may_be_of(*r, o.at)) {
      if (o.at > r->at + r->exposure) r->passed_over = true;
      continue;
    }
    // A release that passed over a shot announced after its exposure
    // may have passed over its own (the camera stored faster than it
    // had): a later release that this shot may be takes it, so that
    // one doubt never shifts every shot after it.
    if (r->passed_over && !r->open_ended &&
        std::any_of(std::next(r), owed_.end(),
                    [&](const Release& later) { return may_be_of(later, o.at); })) {
      continue;
    }
    const ReleaseId owner = r->id;
    // A shot noted early was another's (the button's, pressed before).
    if (r->early_stem) unowned_seen_ = true;
    if (!r->open_ended) owed_.erase(r);
    return owner;
  }
  // Announced after a release but sooner than its shot could be: its own
  // if nothing else comes (a body that announces before the exposure has
  // ended), otherwise another's.
  for (Release& r : owed_) {
    if (!r.open_ended && r.at < o.at && !r.early_stem) {
      r.early_stem = stem;
      return 0;
    }
  }
  if (o.named) unowned_seen_ = true;
  return 0;
}

std::optional<Ledger::Clock::time_point> Ledger::early_shot_decided(ReleaseId id) const {
  for (const Release& r : owed_) {
    if (r.id != id || !r.early_stem) continue;
    // Most of the camera's store time after the exposure, or a second
    // while it is not known.
    const Clock::duration wait =
        store_time_ ? std::max<Clock::duration>(2 * *store_time_, std::chrono::milliseconds(100))
                    : Clock::duration(std::chrono::seconds(1));
    return r.at + r.exposure + wait;
  }
  return std::nullopt;
}

void Ledger::settle_early_shots(Clock::time_point now) {
  for (auto r = owed_.begin(); r != owed_.end();) {
    const auto decided = early_shot_decided(r->id);
    if (!decided || now < *decided) {
      ++r;
      continue;
    }
    for (auto& [seq, o] : objects_) {
      if (o.attributed && o.release == 0 && o.info && file_stem(o.info->filename) == *r->early_stem)
        o.release = r->id;
    }
    if (last_shot_ && last_shot_->release == 0 && last_shot_->stem == *r->early_stem)
      last_shot_->release = r->id;
    for (Shot& s : unpaired_) {
      if (s.release == 0 && s.stem == *r->early_stem) s.release = r->id;
    }
    note_shot(r->id);
    r = owed_.erase(r);
  }
}

void Ledger::note_shot(ReleaseId id) {
  Shot shot;
  if (last_shot_ && last_shot_->release == id) {
    shot = *last_shot_;
  } else {
    shot.release = id;
    for (const auto& [seq, o] : objects_) {
      if (o.release != id || !o.info) continue;
      shot.stem = file_stem(o.info->filename);
      shot.raw = shot.raw || o.info->is_raw;
      shot.jpeg = shot.jpeg || o.info->is_jpeg;
      ++shot.files;
    }
  }
  auto kept =
      std::find_if(shots_.begin(), shots_.end(), [&](const auto& s) { return s.first == id; });
  if (kept == shots_.end()) {
    shots_.emplace_back(id, shot);
    if (shots_.size() > kShotsKept) shots_.erase(shots_.begin());
  } else {
    kept->second = shot;
  }
}

void Ledger::let_go_oldest() {
  auto it = objects_.begin();
  Object& o = it->second;
  // Found again by the next comparison of the folder.
  known_.erase(o.handle);
  if (overflow_.contains(o.handle) || overflow_.runs() < kBound) overflow_.insert(o.handle);
  overflowed_ = true;
  if (o.attributed && o.info && !o.info->is_folder) --files_pending_;
  objects_.erase(it);
  --pending_;
}

void Ledger::claim_last_burst_shot(ReleaseId to) {
  auto mine =
      std::find_if(owed_.begin(), owed_.end(), [&](const Release& r) { return r.id == to; });
  if (mine == owed_.end()) return;
  auto burst = std::find_if(owed_.begin(), mine, [](const Release& r) { return r.open_ended; });
  if (burst == mine) return;
  const ReleaseId from = burst->id;
  owed_.erase(mine);
  owed_.erase(
      std::find_if(owed_.begin(), owed_.end(), [&](const Release& r) { return r.id == from; }));
  // The newest stored, not the last announced: a camera numbers its files
  // as it stores them, and announces a burst's frames as its card writes
  // them, the release's shot among them.
  const Object* newest = nullptr;
  for (const auto& [seq, o] : objects_) {
    if (o.release == from && o.info && !o.info->is_folder &&
        (!newest || stored_after(*o.info, *newest->info))) {
      newest = &o;
    }
  }
  if (!newest) return;
  Shot last{to, file_stem(newest->info->filename), false, false, 0};
  for (auto& [seq, o] : objects_) {
    if (o.release != from || !o.info || file_stem(o.info->filename) != last.stem) continue;
    o.release = to;
    last.raw = last.raw || o.info->is_raw;
    last.jpeg = last.jpeg || o.info->is_jpeg;
    ++last.files;
  }
  shots_.emplace_back(to, last);
  if (last_shot_ && last_shot_->release == from && last_shot_->stem == last.stem) last_shot_ = last;
}

std::vector<Ledger::Object*> Ledger::untaken_of(ReleaseId id) {
  std::vector<Object*> out;
  for (auto& [seq, o] : objects_) {
    if (o.attributed && o.release == id) out.push_back(&o);
  }
  return out;
}

std::vector<Ledger::Object*> Ledger::untaken() {
  std::vector<Object*> out;
  out.reserve(objects_.size());
  for (auto& [seq, o] : objects_) out.push_back(&o);
  return out;
}

Ledger::Clock::duration Ledger::exposure_of(ReleaseId id) const {
  for (const Release& r : owed_) {
    if (r.id == id) return r.exposure;
  }
  return Clock::duration::zero();
}

bool Ledger::has_shot(ReleaseId id) const {
  return std::any_of(shots_.begin(), shots_.end(), [&](const auto& s) { return s.first == id; });
}

bool Ledger::shot_complete(ReleaseId id) const {
  for (const auto& [release, shot] : shots_) {
    if (release != id) continue;
    return shot.files >= 2 || (shot.raw && shot.jpeg) || pairs_ == false;
  }
  return false;
}

bool Ledger::file_pending() const {
  return files_pending_ > 0;
}

bool Ledger::last_shot_complete() const {
  if (!last_shot_) return false;
  return last_shot_->files >= 2 || (last_shot_->raw && last_shot_->jpeg) || pairs_ == false;
}

void Ledger::take(Object& o) {
  // An object the camera could not describe is no file: a later event for
  // its handle is looked at anew, and the record keeps no trace of it.
  if (o.described && !o.info) known_.erase(o.handle);
  if (o.attributed && o.info && !o.info->is_folder) --files_pending_;
  if (objects_.erase(o.seq) != 0) --pending_;
}

std::vector<std::pair<std::uint32_t, Ledger::Identity>> Ledger::pending_identities() const {
  std::vector<std::pair<std::uint32_t, Identity>> out;
  for (const auto& [seq, o] : objects_) {
    if (o.info && !o.info->is_folder) out.emplace_back(o.handle, Identity::of(*o.info));
  }
  return out;
}

void Ledger::renumbered(const std::map<std::uint32_t, std::uint32_t>& moves,
                        const std::vector<std::uint32_t>& card,
                        std::optional<std::pair<std::uint32_t, Identity>> newest) {
  known_.clear();
  overflow_.clear();
  overflowed_ = false;
  std::set<std::uint32_t> moved;
  for (auto it = objects_.begin(); it != objects_.end();) {
    Object& o = it->second;
    auto to = moves.find(o.handle);
    if (o.info && !o.info->is_folder && to != moves.end()) {
      o.handle = to->second;
      o.info->handle = to->second;
      moved.insert(to->second);
      known_.insert(to->second);
    } else if (!o.described) {
      // Nothing is known of it but a handle that may now name another
      // object: the comparison that came with the new numbering finds it.
      it = objects_.erase(it);
      --pending_;
      continue;
    } else if (o.info) {
      // Gone: its old handle may name another object now.
      if (o.attributed && !o.info->is_folder) --files_pending_;
      o.info.reset();
    }
    ++it;
  }
  before_.clear();
  maybe_owed_.clear();
  for (std::uint32_t h : card) {
    if (moved.count(h) == 0) before_.insert(h);
  }
  probe_ = std::move(newest);
}

std::size_t Ledger::pending() const {
  return pending_ + static_cast<std::size_t>(overflow_.size());
}

}  // namespace tavro::helper
