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

#include "knowledge_storage.h"
#include "result.h"
#include "task_storage.h"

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
};

struct StoreBackend {
  // Letters, digits and underscores only: it becomes part of test names.
  std::string name;
  std::function<Result<std::unique_ptr<StoreBackendInstance>>()> create;
};

inline void PrintTo(const StoreBackend& backend, std::ostream* os) { *os << backend.name; }

inline std::vector<StoreBackend>& StoreBackends() {
  static std::vector<StoreBackend> backends;
  return backends;
}

// `static StoreBackendRegistration registration(backend, enabled);` in a
// backend's file. A backend that needs something the machine may lack (a
// database server) passes enabled = false when it is missing, and its tests
// then simply do not exist.
struct StoreBackendRegistration {
  explicit StoreBackendRegistration(StoreBackend backend, bool enabled = true) {
    if (enabled) StoreBackends().push_back(std::move(backend));
  }
};

inline std::string StoreBackendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

}  // namespace qc::testing
