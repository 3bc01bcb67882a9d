// Resource subscriptions in the protocol core: what is read and when, who
// hears of a change, the caps, and both eras' messages. No transport is
// involved: the sinks are recorders.

#include "mcp/subscriptions.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "mcp/server.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <typename Condition>
bool Eventually(Condition done, std::chrono::milliseconds within = 5s) {
  // The deadline is fixed once, so the whole wait stays bounded however long each check takes. The
  // condition is polled every 2 ms.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// Resources whose text a test sets; a missing one reads as a failure, an
// unknown URI (not in `known`) as no resource at all.
class Store {
 public:
  void Set(const std::string& uri, std::string text) {
    std::lock_guard lock(mu_);
    texts_[uri] = std::move(text);
  }
  void Erase(const std::string& uri) {
    std::lock_guard lock(mu_);
    texts_.erase(uri);
  }
  // Three outcomes drive the tests. No value means no resource exists at the URI. An error means
  // the resource exists but cannot be read. A value is the resource's current text.
  std::optional<qc::Result<std::string>> Read(const std::string& uri) {
    std::lock_guard lock(mu_);
    // The read is counted before the scheme check, so every attempt is tallied, including reads of
    // URIs that are not resources.
    ++reads_[uri];
    if (!uri.starts_with("test://")) return std::nullopt;
    auto it = texts_.find(uri);
    if (it == texts_.end()) return qc::Result<std::string>(qc::Error(qc::ErrorCode::kNotFound, "gone"));
    return qc::Result<std::string>(it->second);
  }
  // Uses operator[], so asking about a URI that was never read adds a zero entry and returns 0.
  int Reads(const std::string& uri) {
    std::lock_guard lock(mu_);
    return reads_[uri];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> texts_;
  std::map<std::string, int> reads_;
};

// What one subscriber heard.
class Heard {
 public:
  // Each URI is recorded before `reachable` is returned, so an unreachable subscriber still shows
  // the one delivery attempt that failed.
  Subscriber Make(bool reachable = true) {
    return Subscriber{[this, reachable](const std::string& uri) {
                        std::lock_guard lock(mu_);
                        uris_.push_back(uri);
                        return reachable;
                      },
                      {}};
  }
  std::vector<std::string> Uris() {
    std::lock_guard lock(mu_);
    return uris_;
  }
  size_t Count() { return Uris().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> uris_;
};

class FakeFeed : public ChangeFeed {
 public:
  // Holds a single listener: a second Listen replaces the first. The returned id is always 1, and
  // Unlisten ignores it.
  uint64_t Listen(std::function<void()> changed) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(changed);
    ++listens;
    return 1;
  }
  void Unlisten(uint64_t) override {
    std::lock_guard lock(mu_);
    listener_ = nullptr;
    ++unlistens;
  }
  bool Listening() {
    std::lock_guard lock(mu_);
    return listener_ != nullptr;
  }
  // The listener is copied under the lock and called after the lock is released. This way a
  // listener that calls Listen or Unlisten does not deadlock on mu_. With no listener, Fire does
  // nothing.
  void Fire() {
    std::function<void()> l;
    {
      std::lock_guard lock(mu_);
      l = listener_;
    }
    if (l) l();
  }
  std::atomic<int> listens{0};
  std::atomic<int> unlistens{0};

 private:
  std::mutex mu_;
  std::function<void()> listener_;
};

class SubscriptionsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so store_ and feed_ exist before subs_ can read
  // through the lambda, and they outlive subs_ on destruction.
  SubscriptionsTest() : subs_([this](const std::string& uri) { return store_.Read(uri); }, Limits()) {
    subs_.SetFeed(&feed_);
  }
  // Tight caps that the tests reach quickly: a third URI for one subscriber is refused, and so is
  // a second listen stream.
  static SubscriptionLimits Limits() {
    SubscriptionLimits limits;
    limits.MaxUrisPerSubscriber = 2;
    limits.MaxListenStreams = 1;
    return limits;
  }
  Store store_;
  FakeFeed feed_;
  Subscriptions subs_;
};

TEST_F(SubscriptionsTest, AChangeIsReadOnceAndToldToEverySubscriberOfTheUri) {
  store_.Set("test://a", "1");
  store_.Set("test://b", "1");
  Heard first, second;
  // Passing false keeps this subscriber out of the listen-stream count. The caps test shows that
  // true counts against MaxListenStreams.
  const uint64_t one = *subs_.Add(first.Make(), false);
  const uint64_t two = *subs_.Add(second.Make(), false);
  ASSERT_TRUE(subs_.Follow(one, "test://a").ok());
  ASSERT_TRUE(subs_.Follow(two, "test://a").ok());
  ASSERT_TRUE(subs_.Follow(two, "test://b").ok());
  // Fire does nothing with no listener, so the test waits until following has made the feed
  // listen.
  ASSERT_TRUE(Eventually([&] { return feed_.Listening(); }));
  // Taken after following, so any reads made while following are left out of the counts below.
  const int readsBefore = store_.Reads("test://a");

  // A change elsewhere in the store: read again, nothing moved, nobody told.
  feed_.Fire();
  ASSERT_TRUE(Eventually([&] { return store_.Reads("test://a") == readsBefore + 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.Count() + second.Count(), 0u);

  store_.Set("test://a", "2");
  feed_.Fire();
  ASSERT_TRUE(Eventually([&] { return first.Count() == 1 && second.Count() == 1; }));
  EXPECT_EQ(first.Uris(), std::vector<std::string>{"test://a"});
  EXPECT_EQ(second.Uris(), std::vector<std::string>{"test://a"});
  // One reading per URI for both subscribers.
  EXPECT_EQ(store_.Reads("test://a"), readsBefore + 2);
}

TEST_F(SubscriptionsTest, AGoneResourceIsToldOnceAndUnfollowingStopsTheNews) {
  store_.Set("test://a", "1");
  Heard heard;
  const uint64_t id = *subs_.Add(heard.Make(), false);
  ASSERT_TRUE(subs_.Follow(id, "test://a").ok());
  store_.Erase("test://a");
  // Changed is called directly, without going through the feed.
  subs_.Changed();
  ASSERT_TRUE(Eventually([&] { return heard.Count() == 1; }));
  // The resource is still gone, so this second check must not tell the subscriber again.
  subs_.Changed();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(heard.Count(), 1u);

  // Once the URI is unfollowed, even the resource coming back tells the subscriber nothing.
  subs_.Unfollow(id, "test://a");
  store_.Set("test://a", "back");
  subs_.Changed();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(heard.Count(), 1u);
  // Nothing followed: the feed is let go.
  EXPECT_TRUE(Eventually([&] { return !feed_.Listening(); }));
}

TEST_F(SubscriptionsTest, CapsAreClearErrorsAndAUriWithoutAResourceYetIsFollowed) {
  store_.Set("test://a", "1");
  store_.Set("test://b", "1");
  store_.Set("test://c", "1");
  Heard heard;
  const uint64_t id = *subs_.Add(heard.Make(), false);
  ASSERT_TRUE(subs_.Follow(id, "test://a").ok());
  ASSERT_TRUE(subs_.Follow(id, "test://a").ok());  // again: no second place
  ASSERT_TRUE(subs_.Follow(id, "test://b").ok());
  qc::Status third = subs_.Follow(id, "test://c");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().code(), qc::ErrorCode::kInvalidParams);
  EXPECT_EQ(third.error().message(), "invalid params: at most 2 subscribed resources at once");

  // A URI no resource has yet is followed, and told once it can be read.
  Heard later;
  ASSERT_TRUE(subs_.Follow(*subs_.Add(later.Make(), false), "test://later").ok());
  store_.Set("test://later", "made");
  subs_.Changed();
  ASSERT_TRUE(Eventually([&] { return later.Count() == 1; }));

  // true counts toward the listen-stream cap of 1: the first stream takes the only place, and the
  // second is refused.
  ASSERT_TRUE(subs_.Add(heard.Make(), true).ok());
  qc::Result<uint64_t> second = subs_.Add(heard.Make(), true);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), qc::ErrorCode::kResourceExhausted);
  EXPECT_EQ(second.error().message(), "too many listen streams (at most 1)");
}

TEST_F(SubscriptionsTest, ASubscriberThatCannotBeReachedIsDropped) {
  store_.Set("test://a", "1");
  Heard heard;
  // The callback returns false, marking this subscriber as unreachable.
  const uint64_t id = *subs_.Add(heard.Make(/*reachable=*/false), false);
  ASSERT_TRUE(subs_.Follow(id, "test://a").ok());
  store_.Set("test://a", "2");
  subs_.Changed();
  // Dropping the subscriber also drops the URI it followed, so the followed count reaches 0.
  ASSERT_TRUE(Eventually([&] { return subs_.Followed() == 0; }));
  EXPECT_EQ(heard.Count(), 1u);
}

// ---- Through the server: both eras' messages ----

Json SessionRequest(int id, const std::string& method, Json params) {
  // A session-era request: a numeric id and plain params.
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A stateless request: the version, client capabilities and client info travel in params._meta.
// The fixed id "L1" comes back as the subscriptionId in the stream's messages.
Json ListenRequest(Json filter) {
  return Json{{"jsonrpc", "2.0"},
              {"id", "L1"},
              {"method", "subscriptions/listen"},
              {"params",
               {{"_meta",
                 {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()},
                  {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}}}},
                {"notifications", std::move(filter)}}}};
}

class ServerSubscriptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.AddResource({"test://task", "Task", "A task", "application/json"},
                                    [this](const std::string& uri) -> qc::Result<ResourceContents> {
                                      std::lock_guard lock(mu_);
                                      return ResourceContents{uri, "application/json", text_};
                                    })
                    .ok());
  }
  void TearDown() override { server_.Drain(); }
  void SetText(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  // The answer, with a pending call run here.
  Answer Serve(const std::shared_ptr<Session>& session, Json message) {
    // A PendingCall is run on this thread. Otherwise the Outcome must hold an Answer: std::get
    // throws for anything else, such as a ListenCall.
    Outcome outcome = server_.Handle(session, server_.Look(std::move(message)));
    if (auto* pending = std::get_if<PendingCall>(&outcome)) return std::move(*pending).Run();
    return std::get<Answer>(std::move(outcome));
  }

  std::mutex mu_;
  std::string text_ = "{}";
  Server server_{testing::TestInfo(), 2};
};

TEST_F(ServerSubscriptionsTest, SessionSubscribeAnswersAndTheChannelHearsEachChange) {
  auto session = server_.NewSession();
  std::mutex mu;
  std::vector<std::string> channel;
  // Every message is recorded and true is returned, so the session stays reachable.
  session->SetNotifier([&](const std::string& message) {
    std::lock_guard lock(mu);
    channel.push_back(message);
    return true;
  });
  Serve(session, SessionRequest(0, "initialize", {{"protocolVersion", "2025-11-25"}}));
  struct Case {
    Json Params;
    std::string Answer;
  };
  // Each case reuses id 1. A URI without a scheme fails with CheckAbsoluteUri's message after the
  // "invalid params: " prefix. A non-string uri fails its type check. A valid URI is answered with
  // an empty result.
  const std::vector<Case> cases{
      {{{"uri", "no uri"}}, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: missing scheme"}})"},
      {{{"uri", 5}}, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: \"uri\" must be a string"}})"},
      {{{"uri", "test://task"}}, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Params.dump());
    EXPECT_EQ(Serve(session, SessionRequest(1, "resources/subscribe", c.Params)).Text, c.Answer);
  }
  SetText(R"({"status":"in_progress"})");
  // After a real change, one updated notice reaches the channel, with no id and no _meta in this
  // era.
  server_.subscriptions().Changed();
  auto heard = [&] {
    std::lock_guard lock(mu);
    return channel;
  };
  ASSERT_TRUE(Eventually([&] { return heard().size() == 1; }));
  EXPECT_EQ(heard()[0], R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"test://task"}})");

  EXPECT_EQ(Serve(session, SessionRequest(2, "resources/unsubscribe", {{"uri", "test://task"}})).Text,
            R"({"jsonrpc":"2.0","id":2,"result":{}})");
  SetText(R"({"status":"completed"})");
  server_.subscriptions().Changed();
  // A pause instead of a wait, because the check is that nothing more arrives.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard().size(), 1u);
  // The session's end forgets its subscriber.
  Serve(session, SessionRequest(3, "resources/subscribe", {{"uri", "test://task"}}));
  // Resubscribing gives one followed URI. Releasing the test's hold on the session is expected to
  // remove it at once, without waiting.
  EXPECT_EQ(server_.subscriptions().Followed(), 1u);
  session.reset();
  EXPECT_EQ(server_.subscriptions().Followed(), 0u);
}

TEST_F(ServerSubscriptionsTest, ListenAcknowledgesTheHonouredFilterThenTellsChangesAndClosesWithItsResult) {
  // The filter mixes an invalid URI, a duplicate and a URI with no resource yet with two
  // list-change flags.
  Outcome outcome = server_.ServeStateless(
      ListenRequest({{"toolsListChanged", true}, {"resourcesListChanged", true},
                     {"resourceSubscriptions", {"test://task", "no uri", "test://later", "test://task"}}}));
  ASSERT_TRUE(std::holds_alternative<ListenCall>(outcome));
  std::mutex mu;
  std::vector<std::string> stream;
  ListenSink sink;
  sink.Send = [&](const std::string& message) {
    std::lock_guard lock(mu);
    stream.push_back(message);
    return true;
  };
  // Opening with the sink yields a Setup call and the Stream that is later closed.
  ListenCall::Opened opened = std::get<ListenCall>(std::move(outcome)).Open(std::move(sink));
  // Setup answers with empty text: the acknowledgement goes over the sink instead, and it is
  // already there when Setup returns.
  EXPECT_EQ(std::move(opened.Setup).Run().Text, "");
  auto heard = [&] {
    std::lock_guard lock(mu);
    return stream;
  };
  ASSERT_EQ(heard().size(), 1u);
  EXPECT_EQ(heard()[0],
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"L1"},"notifications":{"resourceSubscriptions":["test://task","test://later"]}}})");
  SetText(R"({"notes":"from the human"})");
  server_.subscriptions().Changed();
  ASSERT_TRUE(Eventually([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard()[1],
            R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":"L1"},"uri":"test://task"}})");
  // Closing returns the final response for id L1. A second Close returns empty text.
  EXPECT_EQ(opened.Stream->Close(),
            R"({"jsonrpc":"2.0","id":"L1","result":{"resultType":"complete","_meta":{"io.modelcontextprotocol/subscriptionId":"L1"}}})");
  EXPECT_EQ(opened.Stream->Close(), "");
  EXPECT_EQ(server_.subscriptions().Streams(), 0u);
}

TEST_F(ServerSubscriptionsTest, ListenRefusesABadFilterWithInvalidParams) {
  // Refused filters are: notifications missing (the null case is erased below), an array instead
  // of an object, a lone string instead of a list, and a list holding a non-string. Unlike "no
  // uri" above, which is dropped, these fail the whole request.
  const std::vector<Json> filters{nullptr, Json::array(), Json{{"resourceSubscriptions", "test://task"}},
                                  Json{{"resourceSubscriptions", {1}}}};
  for (const Json& filter : filters) {
    SCOPED_TRACE(filter.dump());
    Json request = ListenRequest(filter);
    if (filter.is_null()) request["params"].erase("notifications");
    Outcome outcome = server_.ServeStateless(request);
    ASSERT_TRUE(std::holds_alternative<Answer>(outcome));
    EXPECT_EQ(std::get<Answer>(outcome).Error, qc::ErrorCode::kInvalidParams);
  }
  // None of the refused listens leaves a stream open.
  EXPECT_EQ(server_.subscriptions().Streams(), 0u);
}

}  // namespace
}  // namespace mcp
