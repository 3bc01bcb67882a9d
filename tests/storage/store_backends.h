#pragma once

// The store suites (task_store_test.cpp, knowledge_store_test.cpp) are written
// against the TaskStorage and KnowledgeStorage interfaces and run once per
// registered backend. A backend registers itself from its own
// *_backend.cpp with a static StoreBackendRegistration; the suites read the
// list when GoogleTest expands them (after every static initialiser has run),
// so registration order between files does not matter.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/knowledge/knowledge_storage.h"
#include "common/result.h"
#include "storage/tasks/task_storage.h"

namespace qc::testing {

// One isolated, initially empty data set (a temporary file, a fresh
// database), removed when the instance is destroyed. Stores opened from it
// must be destroyed before it.
class StoreBackendInstance {
 public:
  virtual ~StoreBackendInstance() = default;
  // A store on this instance's data, created the way start-up creates it.
  // Each call is a new start-up on the same data.
  virtual Result<std::unique_ptr<TaskStorage>> OpenTaskStorage() = 0;
  virtual Result<std::unique_ptr<KnowledgeStorage>> OpenKnowledgeStorage() = 0;
  // Every stored entry of one knowledge collection, read past the store, for
  // a backend whose server cannot run the store's text search (below).
  virtual Result<std::vector<KnowledgeEntry>> StoredEntries(const std::string& collection) {
    (void)collection;
    return Error("this backend reads its entries through the store's own search");
  }
};

struct StoreBackend {
  // Letters, digits and underscores only: it becomes part of test names.
  std::string Name;
  std::function<Result<std::unique_ptr<StoreBackendInstance>>()> Create;
  // Why the backend cannot run on this machine (no database server), or
  // empty when it can. Its cases are then skipped with that reason, never
  // passed or failed.
  std::function<std::string()> Unavailable = [] { return std::string(); };
  // Why the backend's server cannot run the store's ranked text search (a
  // test server that lacks it), or empty when it can. Cases about the search
  // itself are skipped with that reason; cases that only read entries back
  // use StoredEntries instead.
  std::function<std::string()> WithoutTextSearch = [] { return std::string(); };
};

// In a suite's SetUp: skips every case of a backend that cannot run here.
#define QC_SKIP_UNAVAILABLE_BACKEND(backend)                                       \
  do {                                                                             \
    if (std::string qc_why_ = (backend).Unavailable(); !qc_why_.empty()) {         \
      GTEST_SKIP() << qc_why_;                                                     \
    }                                                                              \
  } while (0)

// At the top of a case about the text search itself.
#define QC_SKIP_WITHOUT_TEXT_SEARCH(backend)                                       \
  do {                                                                             \
    if (std::string qc_why_ = (backend).WithoutTextSearch(); !qc_why_.empty()) {   \
      GTEST_SKIP() << qc_why_;                                                     \
    }                                                                              \
  } while (0)

inline void PrintTo(const StoreBackend& backend, std::ostream* os) { *os << backend.Name; }

inline std::vector<StoreBackend>& StoreBackends() {
  static std::vector<StoreBackend> backends;
  return backends;
}

// `static StoreBackendRegistration registration(backend);` in a backend's
// file. A backend that needs something the machine may lack (a database
// server) still registers, so that its cases exist for CTest, and says what
// is missing through `Unavailable`.
struct StoreBackendRegistration {
  explicit StoreBackendRegistration(StoreBackend backend) { StoreBackends().push_back(std::move(backend)); }
};

inline std::string StoreBackendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.Name;
}

}  // namespace qc::testing
