#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "main/mongo_module.h"

namespace qc {
namespace {

// The folder of the running executable, from /proc (empty if unknown).
std::string ExecutableDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

Result<ConnectMongoFunction> Load() {
  const std::string dir = ExecutableDir();
  if (dir.empty()) return Error("failed to load the MongoDB module: cannot tell where the program is");
  const std::vector<std::string> candidates = {
      dir + "/" + kMongoModuleFile,                               // the build tree
      dir + "/../lib/quorvane-coordinator/" + kMongoModuleFile,  // as installed
  };
  std::string why;
  for (const std::string& path : candidates) {
    // The module keeps its own symbols to itself and is never unloaded: the
    // stores it builds live until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      if (!why.empty()) why += "; ";
      why += e != nullptr ? e : path + ": cannot be loaded";
      continue;
    }
    void* entry = ::dlsym(handle, kConnectMongoSymbol);
    if (entry == nullptr) return Error("failed to load the MongoDB module: " + path + " has no " + kConnectMongoSymbol);
    return reinterpret_cast<ConnectMongoFunction>(entry);
  }
  return Error("failed to load the MongoDB module: " + why);
}

}  // namespace

Result<ConnectMongoFunction> LoadMongoModule() {
  static std::once_flag once;
  static Result<ConnectMongoFunction> loaded = Error("not loaded");
  std::call_once(once, [] {
    // The client library sets itself up the moment it is loaded, before its
    // log can be silenced, and by default publishes performance counters in
    // a shared-memory file named after the process id (/dev/shm/mongoc-<pid>)
    // that nothing here reads. A process that is killed leaves that file
    // behind, and a later process given the same id finds it taken and
    // writes a warning to standard error outside the log's format. Counters
    // kept in ordinary memory avoid both. Start-up is still single-threaded.
    ::setenv("MONGOC_DISABLE_SHM", "1", /*overwrite=*/0);
    loaded = Load();
  });
  return loaded;
}

}  // namespace qc
