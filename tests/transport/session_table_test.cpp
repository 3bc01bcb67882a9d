#include "mcp/transport/session_table.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace mcp {
namespace {

// A fresh session: not initialized, no revision.
using StubSession = Session;

class CountingStream : public EventStream {
 public:
  void EndStream() override { ++Ended; }
  bool Push(std::string) override { return true; }
  std::atomic<int> Ended{0};
};

TEST(SessionTableTest, ReservationsCountAgainstTheCap) {
  SessionTable table(2);
  auto a = table.Reserve();
  auto b = table.Reserve();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(table.Reserve(), nullptr);
  b.reset();  // dropped unfilled: the place comes back
  auto c = table.Reserve();
  ASSERT_NE(c, nullptr);

  qc::Result<std::string> id = a->Fill(std::make_shared<StubSession>());
  ASSERT_TRUE(id.ok());
  a.reset();  // a filled slot stays taken
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.Reserve(), nullptr);
}

TEST(SessionTableTest, FindRemoveAndTheFreedPlace) {
  SessionTable table(1);
  auto session = std::make_shared<StubSession>();
  auto slot = table.Reserve();
  ASSERT_NE(slot, nullptr);
  qc::Result<std::string> id = slot->Fill(session);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 26u);
  EXPECT_FALSE(slot->Fill(session).ok());  // once only
  slot.reset();

  EXPECT_EQ(table.Find(*id), session);
  EXPECT_EQ(table.Find("NOSUCHSESSION"), nullptr);
  EXPECT_EQ(table.Reserve(), nullptr);

  EXPECT_TRUE(table.Remove(*id));
  EXPECT_FALSE(table.Remove(*id));
  EXPECT_EQ(table.Find(*id), nullptr);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_NE(table.Reserve(), nullptr);
}

TEST(SessionTableTest, RemoveEndsLiveStreamsOnly) {
  SessionTable table(4);
  auto slot = table.Reserve();
  const std::string id = *slot->Fill(std::make_shared<StubSession>());
  auto first = std::make_shared<CountingStream>();
  auto second = std::make_shared<CountingStream>();
  auto gone = std::make_shared<CountingStream>();
  EXPECT_TRUE(table.AddStream(id, first));
  EXPECT_TRUE(table.AddStream(id, gone));
  gone.reset();  // a connection that went away must not be kept or called
  EXPECT_TRUE(table.AddStream(id, second));

  EXPECT_TRUE(table.Remove(id));
  EXPECT_EQ(first->Ended, 1);
  EXPECT_EQ(second->Ended, 1);

  auto late = std::make_shared<CountingStream>();
  EXPECT_FALSE(table.AddStream(id, late));
  EXPECT_EQ(late->Ended, 0);
}

// Eviction picks the session idle longest among those without a live
// stream, and only once it has been idle long enough; a filled table
// without eviction never makes room.
TEST(SessionTableTest, FullTableEvictsTheIdlestIfIdleLongEnough) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  SessionTable table(2, std::chrono::seconds(60), [&now] { return now; });
  const std::string a = *table.Reserve()->Fill(std::make_shared<StubSession>());
  now += std::chrono::seconds(5);
  const std::string b = *table.Reserve()->Fill(std::make_shared<StubSession>());
  now += std::chrono::seconds(54);
  EXPECT_EQ(table.Reserve(), nullptr);  // a: 59 s
  ASSERT_NE(table.Find(a), nullptr);    // a used again: b is the idlest now
  now += std::chrono::seconds(10);      // b: 64 s
  auto stream = std::make_shared<CountingStream>();
  ASSERT_TRUE(table.AddStream(b, stream));
  EXPECT_EQ(table.Reserve(), nullptr);  // b has a listener, a only 10 s
  stream.reset();                       // the listener leaves
  auto slot = table.Reserve();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(table.Find(b), nullptr);
  EXPECT_NE(table.Find(a), nullptr);
  EXPECT_EQ(table.size(), 1u);

  SessionTable never(1);
  ASSERT_TRUE(never.Reserve()->Fill(std::make_shared<StubSession>()).ok());
  EXPECT_EQ(never.Reserve(), nullptr);
}

}  // namespace
}  // namespace mcp
