#include "main/config.h"

#include <charconv>
#include <cstdlib>

#include "common/percent.h"

namespace qc {

namespace {

// The value of `name`, with empty treated as unset.
std::optional<std::string> Get(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

Result<std::string> DataDir(const EnvLookup& env) {
  if (auto dir = Get(env, "COORDINATOR_DATA_DIR")) return WithoutTrailingSlashes(*dir);
  // A relative XDG_DATA_HOME is invalid by the XDG rules and is ignored.
  if (auto xdg = Get(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return WithoutTrailingSlashes(*xdg) + "/quorvane-coordinator";
  }
  if (auto home = Get(env, "HOME")) return WithoutTrailingSlashes(*home) + "/.local/share/quorvane-coordinator";
  return Error("no directory for the embedded store: set COORDINATOR_DATA_DIR, XDG_DATA_HOME or HOME");
}

// The password part of "scheme://user:password@host...", or empty.
std::string_view PasswordOf(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t start = scheme + 3;
  const size_t end = uri.find_first_of("/?#", start);
  const std::string_view authority = uri.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return userinfo.substr(colon + 1);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string Config::EmbeddedStorePath() const { return DataDir + "/" + Database + ".sqlite3"; }

Result<Config> LoadConfig(const EnvLookup& env) {
  Config c;
  if (auto v = Get(env, "MONGODB_URI")) c.MongoUri = *v;
  if (auto v = Get(env, "MONGODB_DATABASE")) c.Database = *v;
  c.Http = Get(env, "TRANSPORT_MODE") == std::optional<std::string>("http");
  if (auto v = Get(env, "MCP_PORT")) c.Port = *v;
  if (auto v = Get(env, "MCP_HOST")) {
    std::string_view host = Trim(*v);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    c.Host = std::string(host);
  }

  if (!c.UseMongo()) {
    // The name becomes a file name; it must stay inside the data directory.
    if (c.Database.find('/') != std::string::npos || c.Database == "." || c.Database == "..") {
      return Error("MONGODB_DATABASE \"" + c.Database + "\" cannot name a file in the data directory");
    }
    auto dir = DataDir(env);
    if (!dir) return dir.error();
    c.DataDir = std::move(*dir);
  }

  if (auto v = Get(env, "MCP_ALLOWED_ORIGINS")) {
    std::string_view rest = *v;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view origin = Trim(rest.substr(0, comma));
      if (!origin.empty()) c.AllowedOrigins.emplace_back(origin);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (auto v = Get(env, "MCP_MAX_SESSIONS")) {
    size_t n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n == 0) {
      return Error("MCP_MAX_SESSIONS must be a positive integer, got \"" + *v + "\"");
    }
    c.MaxSessions = n;
    c.EvictIdleSessions = true;
  }

  if (auto v = Get(env, "MCP_AUTH_TOKEN")) c.AuthToken = *v;

  if (auto v = Get(env, "COORDINATOR_BOARD")) {
    // A misspelt switch must not leave a board silently off (or on).
    if (*v == "on" || *v == "1" || *v == "true") {
      c.Board = true;
    } else if (*v != "off" && *v != "0" && *v != "false") {
      return Error("COORDINATOR_BOARD must be on, 1, true, off, 0 or false, got \"" + *v + "\"");
    }
  }

  if (auto v = Get(env, "MONGODB_CHANGE_POLL_MS")) {
    // Faster than 100 ms costs the database more than any page gains; slower
    // than a minute leaves a board looking broken.
    int64_t ms = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec != std::errc() || end != v->data() + v->size() || ms < 100 || ms > 60000) {
      return Error("MONGODB_CHANGE_POLL_MS must be a whole number of milliseconds from 100 to 60000, got \"" + *v +
                   "\"");
    }
    c.ChangePollInterval = std::chrono::milliseconds(ms);
  }
  return c;
}

std::string RedactCredentials(std::string_view text, std::string_view connectionString) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    const size_t start = scheme + 3;
    out.append(text.substr(i, start - i));
    // The authority ends where the path, query or fragment starts, or where
    // the quoted or spaced-out URI ends inside a longer message.
    size_t end = text.find_first_of("/?# \t\n\"'<>", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));

  const std::string_view password = PasswordOf(connectionString);
  if (!password.empty()) {
    ReplaceAll(out, password, "***");
    ReplaceAll(out, PercentDecode(password), "***");
  }
  return out;
}

}  // namespace qc
