#pragma once

// Stores that pass every call on to another store, for tests that replace or
// fail some of the calls: derive, and override Intercept (to fail any call)
// or the operations to replace. The page of human tasks and the board
// query are left to the interface's own defaults, which read through the
// two listings here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/knowledge/knowledge_storage.h"
#include "common/result.h"
#include "storage/tasks/task_storage.h"

namespace qc::testing {

class ForwardingTaskStorage : public TaskStorage {
 public:
  explicit ForwardingTaskStorage(TaskStorage& inner) : inner_(inner) {}

  Status AddTaskPromptNotes(const std::string& a, const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.AddTaskPromptNotes(a, n);
  }
  Status AddTodoPromptNotes(const std::string& a, const std::string& t, const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.AddTodoPromptNotes(a, t, n);
  }
  Result<ClearResult> ClearAllTasks() override {
    if (auto e = Intercept()) return *e;
    return inner_.ClearAllTasks();
  }
  Status ClearTaskPromptNotes(const std::string& a) override {
    if (auto e = Intercept()) return *e;
    return inner_.ClearTaskPromptNotes(a);
  }
  Status ClearTodoPromptNotes(const std::string& a, const std::string& t) override {
    if (auto e = Intercept()) return *e;
    return inner_.ClearTodoPromptNotes(a, t);
  }
  Result<AgentTask> CreateAgentTask(const NewAgentTask& input) override {
    if (auto e = Intercept()) return *e;
    return inner_.CreateAgentTask(input);
  }
  Result<HumanTask> CreateHumanTask(const std::string& p) override {
    if (auto e = Intercept()) return *e;
    return inner_.CreateHumanTask(p);
  }
  Result<AgentTask> GetAgentTask(const std::string& id) override {
    if (auto e = Intercept()) return *e;
    return inner_.GetAgentTask(id);
  }
  Result<HumanTask> GetHumanTask(const std::string& id) override {
    if (auto e = Intercept()) return *e;
    return inner_.GetHumanTask(id);
  }
  Result<std::optional<std::vector<AgentTask>>> ListAllAgentTasks() override {
    if (auto e = Intercept()) return *e;
    return inner_.ListAllAgentTasks();
  }
  Result<std::optional<std::vector<HumanTask>>> ListAllHumanTasks() override {
    if (auto e = Intercept()) return *e;
    return inner_.ListAllHumanTasks();
  }
  Status UpdateTaskPromptNotes(const std::string& a, const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.UpdateTaskPromptNotes(a, n);
  }
  Status UpdateTaskStatus(const std::string& id, const TaskStatus& s, const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.UpdateTaskStatus(id, s, n);
  }
  Status UpdateTodoPromptNotes(const std::string& a, const std::string& t, const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.UpdateTodoPromptNotes(a, t, n);
  }
  Status UpdateTodoStatus(const std::string& a, const std::string& t, const TodoStatus& s,
                          const std::string& n) override {
    if (auto e = Intercept()) return *e;
    return inner_.UpdateTodoStatus(a, t, s, n);
  }
  Result<TaskHistoryPage> ListTaskHistory(const std::string& id, int64_t limit, const std::string& before) override {
    if (auto e = Intercept()) return *e;
    return inner_.ListTaskHistory(id, limit, before);
  }
  Result<std::vector<AgentLastChange>> ListLastToolChanges() override {
    if (auto e = Intercept()) return *e;
    return inner_.ListLastToolChanges();
  }
  // The inner store's own view: calls through it are not intercepted.
  // A view of the inner store's with `origin`, still failing as this store's
  // Intercept says (an overridden operation is not carried over).
  std::unique_ptr<TaskStorage> WithOrigin(ChangeOrigin origin) override;

 protected:
  // Runs before each operation above; an error is answered instead of
  // reaching the inner store.
  virtual std::optional<Error> Intercept() { return std::nullopt; }

  TaskStorage& inner_;

 private:
  class OriginView;
};

class ForwardingTaskStorage::OriginView : public ForwardingTaskStorage {
 public:
  OriginView(std::unique_ptr<TaskStorage> view, ForwardingTaskStorage& parent)
      : ForwardingTaskStorage(*view), view_(std::move(view)), parent_(parent) {}

 protected:
  std::optional<Error> Intercept() override { return parent_.Intercept(); }

 private:
  std::unique_ptr<TaskStorage> view_;
  ForwardingTaskStorage& parent_;
};

inline std::unique_ptr<TaskStorage> ForwardingTaskStorage::WithOrigin(ChangeOrigin origin) {
  return std::make_unique<OriginView>(inner_.WithOrigin(origin), *this);
}

class ForwardingKnowledgeStorage : public KnowledgeStorage {
 public:
  explicit ForwardingKnowledgeStorage(KnowledgeStorage& inner) : inner_(inner) {}

  Result<std::optional<std::vector<CollectionStats>>> GetPopularCollections(int64_t limit) override {
    if (auto e = Intercept()) return *e;
    return inner_.GetPopularCollections(limit);
  }
  Result<std::vector<QueryResult>> Query(const std::string& c, const std::string& q, int64_t limit) override {
    if (auto e = Intercept()) return *e;
    return inner_.Query(c, q, limit);
  }
  Result<KnowledgeEntry> Upsert(const std::string& c, const std::string& t,
                                const std::optional<nlohmann::json>& m) override {
    if (auto e = Intercept()) return *e;
    return inner_.Upsert(c, t, m);
  }

 protected:
  // As ForwardingTaskStorage::Intercept.
  virtual std::optional<Error> Intercept() { return std::nullopt; }

  KnowledgeStorage& inner_;
};

}  // namespace qc::testing
