#include "mcp/subscriptions.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "common/stoppable_thread.h"

namespace mcp {

namespace {

// What a reading of a followed resource looked like: the hash of its text,
// or nullopt while it cannot be read (gone, or the store failed).
using Reading = std::optional<size_t>;

Reading Take(const std::optional<qc::Result<std::string>>& read) {
  if (!read || !read->ok()) return std::nullopt;
  return std::hash<std::string>{}(read->value());
}

}  // namespace

struct Subscriptions::State : std::enable_shared_from_this<Subscriptions::State> {
  State(Reader reader, SubscriptionLimits limits) : Read(std::move(reader)), Limits(limits) {}

  // One subscriber's calls, behind a lock of their own: Remove takes it, so
  // once Remove returns no call is under way or can start.
  struct Box {
    std::mutex Mu;
    bool Alive = true;
    Subscriber Calls;
  };
  struct Entry {
    std::shared_ptr<Box> Calls;
    std::set<std::string> Uris;
    bool Stream = false;
    std::chrono::steady_clock::time_point LastHeard;
  };
  struct Followed {
    Reading Last;
    size_t Subscribers = 0;
  };

  const Reader Read;
  const SubscriptionLimits Limits;
  ChangeFeed* Feed = nullptr;

  std::mutex Mu;
  std::condition_variable Wake;
  std::map<uint64_t, Entry> Subs;
  std::map<std::string, Followed> Uris;
  uint64_t NextId = 1;
  size_t Streams = 0;
  bool Dirty = false;    // the stores changed since the last reading
  bool Roster = false;   // subscribers came or went: listen to the feed or not
  qc::StoppableThread Thread{Mu, Wake};

  void Start() {
    std::lock_guard lock(Mu);
    Thread.Start([this] { Run(); });
  }

  void Changed() {
    {
      std::lock_guard lock(Mu);
      Dirty = true;
    }
    Wake.notify_all();
  }

  // Under Mu: forgets `id` and what only it followed; the caller then closes
  // its box.
  std::shared_ptr<Box> Drop(uint64_t id) {
    auto it = Subs.find(id);
    if (it == Subs.end()) return nullptr;
    for (const std::string& uri : it->second.Uris) Unfollowed(uri);
    if (it->second.Stream) --Streams;
    std::shared_ptr<Box> box = std::move(it->second.Calls);
    Subs.erase(it);
    Roster = true;
    return box;
  }

  void Unfollowed(const std::string& uri) {
    auto f = Uris.find(uri);
    if (f != Uris.end() && --f->second.Subscribers == 0) Uris.erase(f);
  }

  static void Close(const std::shared_ptr<Box>& box) {
    if (!box) return;
    std::lock_guard lock(box->Mu);
    box->Alive = false;
  }

  void Remove(uint64_t id) {
    std::shared_ptr<Box> box;
    {
      std::lock_guard lock(Mu);
      box = Drop(id);
    }
    Wake.notify_all();
    Close(box);
  }

  // Calls `call` on each box; gives the ids that could not be reached.
  template <typename Call>
  static std::vector<uint64_t> Tell(const std::vector<std::pair<uint64_t, std::shared_ptr<Box>>>& boxes, Call call) {
    std::vector<uint64_t> gone;
    for (const auto& [id, box] : boxes) {
      std::lock_guard lock(box->Mu);
      if (!box->Alive) continue;
      bool reached = false;
      try {
        reached = call(box->Calls);
      } catch (...) {
      }
      if (!reached) gone.push_back(id);
    }
    return gone;
  }

  void Run() {
    std::optional<uint64_t> listening;  // the feed's id for us, while listening
    std::unique_lock lock(Mu);
    while (!Thread.StopRequested()) {
      // Listen to the feed only while someone follows something.
      const bool wanted = Feed != nullptr && !Uris.empty();
      if (wanted != listening.has_value()) {
        Roster = false;
        lock.unlock();
        if (wanted) {
          listening = Feed->Listen([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->Changed();
          });
        } else {
          Feed->Unlisten(*listening);
          listening.reset();
        }
        lock.lock();
        continue;
      }
      if (!Dirty) {
        const auto wait = Streams > 0 ? Limits.KeepAlive / 4 : std::chrono::milliseconds(60000);
        Wake.wait_for(lock, wait, [this] { return Thread.StopRequested() || Dirty || Roster; });
        Roster = false;
        if (Thread.StopRequested()) break;
      }
      if (std::exchange(Dirty, false)) Reread(lock);
      KeepAlives(lock);
    }
    lock.unlock();
    if (listening) Feed->Unlisten(*listening);
  }

  // Under Mu (released while reading and telling): reads every followed URI
  // once and tells the subscribers of those whose reading moved.
  void Reread(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> uris;
    uris.reserve(Uris.size());
    for (const auto& [uri, followed] : Uris) uris.push_back(uri);
    lock.unlock();
    std::vector<Reading> readings;
    readings.reserve(uris.size());
    for (const std::string& uri : uris) readings.push_back(Take(Read(uri)));
    lock.lock();
    std::vector<std::string> moved;
    for (size_t i = 0; i < uris.size(); ++i) {
      auto f = Uris.find(uris[i]);
      if (f == Uris.end() || f->second.Last == readings[i]) continue;
      f->second.Last = readings[i];
      moved.push_back(uris[i]);
    }
    if (moved.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& uri : moved) {
      std::vector<std::pair<uint64_t, std::shared_ptr<Box>>> boxes;
      for (auto& [id, entry] : Subs) {
        if (entry.Uris.count(uri) == 0) continue;
        boxes.emplace_back(id, entry.Calls);
        entry.LastHeard = now;
      }
      lock.unlock();
      std::vector<uint64_t> gone = Tell(boxes, [&uri](Subscriber& s) { return s.Updated(uri); });
      lock.lock();
      for (uint64_t id : gone) Close(Drop(id));
    }
  }

  // Under Mu: a keep-alive for each stream that has been quiet long enough.
  void KeepAlives(std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<uint64_t, std::shared_ptr<Box>>> boxes;
    for (auto& [id, entry] : Subs) {
      if (!entry.Stream || now - entry.LastHeard < Limits.KeepAlive || !entry.Calls->Calls.KeepAlive) continue;
      boxes.emplace_back(id, entry.Calls);
      entry.LastHeard = now;
    }
    if (boxes.empty()) return;
    lock.unlock();
    std::vector<uint64_t> gone = Tell(boxes, [](Subscriber& s) { return s.KeepAlive(); });
    lock.lock();
    for (uint64_t id : gone) Close(Drop(id));
  }
};

Subscriptions::Subscriptions(Reader reader, SubscriptionLimits limits)
    : state_(std::make_shared<State>(std::move(reader), limits)) {
  state_->Start();
}

Subscriptions::~Subscriptions() { Stop(); }

void Subscriptions::Stop() { state_->Thread.Stop(); }

void Subscriptions::SetFeed(ChangeFeed* feed) {
  std::lock_guard lock(state_->Mu);
  state_->Feed = feed;
}

const SubscriptionLimits& Subscriptions::limits() const { return state_->Limits; }

qc::Result<uint64_t> Subscriptions::Add(Subscriber subscriber, bool stream) {
  std::lock_guard lock(state_->Mu);
  if (stream && state_->Streams >= state_->Limits.MaxListenStreams) {
    return qc::Error(qc::ErrorCode::kResourceExhausted,
                     "too many listen streams (at most " + std::to_string(state_->Limits.MaxListenStreams) + ")");
  }
  const uint64_t id = state_->NextId++;
  auto box = std::make_shared<State::Box>();
  box->Calls = std::move(subscriber);
  state_->Subs.emplace(id, State::Entry{std::move(box), {}, stream, std::chrono::steady_clock::now()});
  if (stream) ++state_->Streams;
  return id;
}

void Subscriptions::Remove(uint64_t id) { state_->Remove(id); }

qc::Status Subscriptions::Follow(uint64_t id, const std::string& uri) {
  {
    std::lock_guard lock(state_->Mu);
    auto it = state_->Subs.find(id);
    if (it == state_->Subs.end()) return qc::Error(qc::ErrorCode::kNotFound, "no such subscriber");
    if (it->second.Uris.count(uri) > 0) return qc::Status::Ok();
    if (it->second.Uris.size() >= state_->Limits.MaxUrisPerSubscriber) {
      return qc::Error(qc::ErrorCode::kInvalidParams, "invalid params: at most " +
                                                          std::to_string(state_->Limits.MaxUrisPerSubscriber) +
                                                          " subscribed resources at once");
    }
  }
  // The baseline, read before the subscriber counts as following: a change
  // after this reading is one the next reading sees.
  // A URI no resource has yet is followed too: it is announced once a read
  // of it gives something.
  std::optional<qc::Result<std::string>> read = state_->Read(uri);
  {
    std::lock_guard lock(state_->Mu);
    auto it = state_->Subs.find(id);
    if (it == state_->Subs.end()) return qc::Error(qc::ErrorCode::kNotFound, "no such subscriber");
    if (!it->second.Uris.insert(uri).second) return qc::Status::Ok();
    auto [f, fresh] = state_->Uris.try_emplace(uri);
    if (fresh) f->second.Last = Take(read);
    ++f->second.Subscribers;
    state_->Roster = true;
  }
  state_->Wake.notify_all();
  return qc::Status::Ok();
}

void Subscriptions::Unfollow(uint64_t id, const std::string& uri) {
  {
    std::lock_guard lock(state_->Mu);
    auto it = state_->Subs.find(id);
    if (it == state_->Subs.end() || it->second.Uris.erase(uri) == 0) return;
    state_->Unfollowed(uri);
    state_->Roster = true;
  }
  state_->Wake.notify_all();
}

void Subscriptions::Changed() { state_->Changed(); }

size_t Subscriptions::Streams() const {
  std::lock_guard lock(state_->Mu);
  return state_->Streams;
}

size_t Subscriptions::Followed() const {
  std::lock_guard lock(state_->Mu);
  return state_->Uris.size();
}

}  // namespace mcp
