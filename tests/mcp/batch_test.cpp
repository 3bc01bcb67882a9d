#include "mcp/batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(BatchSize, AThousandMessagesAtMost) {
  EXPECT_TRUE(CheckBatchSize(1).ok());
  EXPECT_TRUE(CheckBatchSize(kMaxBatchMessages).ok());
  const qc::Status over = CheckBatchSize(kMaxBatchMessages + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "batch too large");
}

// An answer of `size` bytes for request `id` (its exact text does not matter
// to the collector, only its length).
std::string AnswerOf(int id, size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

std::string TooLarge(int id) { return ErrorResponse(Json(id), kInternalError, "response too large"); }

// Feeds the answers in `order` (slot numbers) and returns the joined text.
std::string Collect(size_t budget, const std::vector<size_t>& sizes, const std::vector<size_t>& order) {
  std::vector<Json> ids;
  for (size_t i = 0; i < sizes.size(); ++i) ids.emplace_back(static_cast<int>(i));
  BatchAnswers answers(ids, true, budget);
  for (size_t k = 0; k < order.size(); ++k) {
    const bool done = answers.Put(order[k], Answer{AnswerOf(static_cast<int>(order[k]), sizes[order[k]]), std::nullopt});
    EXPECT_EQ(done, k + 1 == order.size());
  }
  return answers.Take();
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "]";
}

// Whatever order the answers come in, the requests from the start of the
// batch whose answers fit keep them, and every one after the first that
// does not fit gets "response too large", even a small one.
TEST(BatchAnswers, KeepTheLongestFittingRunFromTheStartInAnyArrivalOrder) {
  // Each answer takes its size plus one separator; 350 fits three of 100.
  const std::vector<size_t> sizes = {100, 100, 100, 100, 40};
  const std::string want = Join({AnswerOf(0, 100), AnswerOf(1, 100), AnswerOf(2, 100), TooLarge(3), TooLarge(4)});
  for (const std::vector<size_t>& order : std::vector<std::vector<size_t>>{
           {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {3, 4, 0, 1, 2}, {2, 0, 4, 1, 3}, {1, 3, 0, 4, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    EXPECT_EQ(Collect(350, sizes, order), want);
  }
}

TEST(BatchAnswers, EverythingFitsOrTheFirstIsTooLarge) {
  EXPECT_EQ(Collect(1000, {100, 200, 300}, {2, 0, 1}), Join({AnswerOf(0, 100), AnswerOf(1, 200), AnswerOf(2, 300)}));
  EXPECT_EQ(Collect(150, {200, 40, 40}, {1, 2, 0}), Join({TooLarge(0), TooLarge(1), TooLarge(2)}));
}

TEST(BatchAnswers, ALoneRequestIsAnsweredWithoutAnArray) {
  BatchAnswers fits({Json("a")}, false, 1000);
  EXPECT_TRUE(fits.Put(0, Answer{R"({"jsonrpc":"2.0","id":"a","result":{}})", std::nullopt}));
  EXPECT_EQ(fits.Take(), R"({"jsonrpc":"2.0","id":"a","result":{}})");

  BatchAnswers big({Json("a")}, false, 10);
  EXPECT_TRUE(big.Put(0, Answer{R"({"jsonrpc":"2.0","id":"a","result":{}})", std::nullopt}));
  EXPECT_EQ(big.Take(), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32603,"message":"response too large"}})");
}

TEST(BatchAnswers, AnAnswerThatCouldNotBeBuiltBecomesAnInternalError) {
  BatchAnswers answers({Json(1), Json(2)}, true, 1000);
  EXPECT_FALSE(answers.Put(1, Answer{{}, qc::ErrorCode::kOutOfMemory}));
  EXPECT_TRUE(answers.Put(0, Answer{R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt}));
  EXPECT_EQ(answers.Take(), R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"internal error: no answer could be built"}}])");
}

}  // namespace
}  // namespace mcp
