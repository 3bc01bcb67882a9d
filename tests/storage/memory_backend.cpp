// The in-memory stores of the fuzz targets as a backend of the store suites,
// so that they cannot drift from the real stores unnoticed. Each instance is
// a new board, shared by every store opened on it.

#include <memory>
#include <string>
#include <vector>

#include "store_backends.h"
#include "support/memory_store.h"

namespace qc::testing {
namespace {

class MemoryBackendInstance : public StoreBackendInstance {
 public:
  Result<std::unique_ptr<TaskStorage>> OpenTaskStorage() override {
    return std::unique_ptr<TaskStorage>(new MemoryTaskStorage(board_));
  }
  Result<std::unique_ptr<KnowledgeStorage>> OpenKnowledgeStorage() override {
    return std::unique_ptr<KnowledgeStorage>(new MemoryKnowledgeStorage(board_));
  }
  Result<std::vector<KnowledgeEntry>> StoredEntries(const std::string& collection) override {
    return MemoryKnowledgeStorage(board_).Entries(collection);
  }

 private:
  std::shared_ptr<MemoryBoard> board_ = std::make_shared<MemoryBoard>();
};

StoreBackendRegistration registration(StoreBackend{
    "Memory",
    []() -> Result<std::unique_ptr<StoreBackendInstance>> {
      return std::unique_ptr<StoreBackendInstance>(std::make_unique<MemoryBackendInstance>());
    },
    [] { return std::string(); },
    [] { return std::string("the in-memory store matches queries as plain substrings"); }});

}  // namespace
}  // namespace qc::testing
