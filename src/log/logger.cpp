/*
 * Builds each log entry as one tab-separated line (local timestamp, level, folder/file:line,
 * message, then the fields as a JSON-style object) and writes it to standard error. Info, Error
 * and Fatal all go through Entry, which calls FormatLine, appends a line feed and, for Error and
 * Fatal, a demangled stack trace. WriteEntry then writes the whole entry. Fatal ends the process
 * right after its entry is written.
 */
#include "log/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json/json_writer.h"
#include "common/time.h"

namespace qc::log {

namespace {

// "YYYY-MM-DDTHH:MM:SS.mmm" in local time, then "+hhmm"/"-hhmm", or "Z" in UTC.
std::string LocalTimestamp() {
  const Instant now = NowUtc();
  const int offset = LocalOffsetSeconds(now);
  // The UTC instant is shifted by the zone offset before it is split into a day and a time of day,
  // so the printed fields are local time.
  const auto local = std::chrono::floor<std::chrono::milliseconds>(now + std::chrono::seconds(offset));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> tod{local - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "Z");
  } else {
    const int abs = offset < 0 ? -offset : offset;
    // Example: an offset of -12600 gives abs 12600, 12600/3600 = 3 and 12600/60%60 = 30, so the
    // suffix is "-0330".
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02d%02d", offset < 0 ? '-' : '+', abs / 3600,
                  abs / 60 % 60);
  }
  return buf;
}

// The last folder and the file name of a __FILE__ path.
std::string_view Caller(std::string_view path) {
  const size_t slash = path.rfind('/');
  // Example: "src/log/logger.cpp" has its last slash at 7 and the one before at 3, giving
  // "log/logger.cpp". A path with no slash, or only a leading one, is returned whole.
  if (slash == std::string_view::npos || slash == 0) return path;
  const size_t before = path.rfind('/', slash - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// "binary(_ZN2qc3FooEv+0x1c) [0x...]" -> "binary(qc::Foo()+0x1c) [0x...]".
std::string Demangled(const char* symbol) {
  std::string_view s(symbol);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string_view::npos ? 0 : open);
  // With no parenthesis, no plus after it, or an empty name as in "binary(+0x1c)", the line is
  // kept unchanged.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(s);
  }
  const std::string mangled(s.substr(open + 1, plus - open - 1));
  int status = 0;
  // The demangled name is allocated by the library; it is freed on both the failure and the
  // success path.
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return std::string(s);
  }
  std::string out = std::string(s.substr(0, open + 1)) + name + std::string(s.substr(plus));
  std::free(name);
  return out;
}

// The call stack of the logging call, one frame per line, without the
// logger's own frames.
[[gnu::noinline]] void AppendStackTrace(std::string& out) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // These frames are skipped only while AppendStackTrace and Entry stay real frames, hence their
  // noinline attributes. With fewer than three frames the loop adds nothing.
  constexpr int kOwnFrames = 3;  // AppendStackTrace, Entry and Error/Fatal
  char** symbols = backtrace_symbols(frames, n);
  for (int i = kOwnFrames; i < n; ++i) {
    out += '\t';
    if (symbols != nullptr) {
      out += Demangled(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out += '\n';
  }
  // backtrace_symbols returns one block holding all the strings, so one free releases them all.
  std::free(symbols);
}

// One write(2) per entry so entries from several threads never interleave;
// the loop only finishes an entry the kernel accepted in part.
void WriteEntry(const std::string& entry) {
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A signal interruption retries the write; any other error drops the rest of the entry.
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

[[gnu::noinline]] std::string Entry(std::string_view level, const char* file, int line, std::string_view message, const Fields& fields,
                  bool withStack) {
  std::string entry = FormatLine(level, file, line, message, fields);
  entry += '\n';
  if (withStack) AppendStackTrace(entry);
  return entry;
}

}  // namespace

std::string FormatLine(std::string_view level, const char* file, int line, std::string_view message,
                       const Fields& fields) {
  std::string out = LocalTimestamp();
  out += '\t';
  out += level;
  out += '\t';
  // A null file prints as an empty name, giving ":<line>".
  out += Caller(file != nullptr ? file : "");
  out += ':';
  out += std::to_string(line);
  out += '\t';
  out += message;
  // Example: fields {{"port", 8080}, {"host", "x"}} append "\t{"port": 8080, "host": "x"}". Keys
  // and texts are escaped by AppendJsonString.
  if (!fields.empty()) {
    out += "\t{";
    bool first = true;
    for (const Field& f : fields) {
      if (!first) out += ", ";
      first = false;
      AppendJsonString(out, f.Key);
      out += ": ";
      if (const auto* i = std::get_if<int64_t>(&f.Value)) {
        out += std::to_string(*i);
      } else {
        AppendJsonString(out, std::get<std::string>(f.Value));
      }
    }
    out += '}';
  }
  return out;
}

void Info(const char* file, int line, std::string_view message, const Fields& fields) {
  WriteEntry(Entry("INFO", file, line, message, fields, false));
}

void Error(const char* file, int line, std::string_view message, const Fields& fields) {
  WriteEntry(Entry("ERROR", file, line, message, fields, true));
}

void Fatal(const char* file, int line, std::string_view message, const Fields& fields) {
  // _exit skips atexit handlers and stdio flushing. The entry is not lost, because it went out
  // through write(2), which has no stdio buffer.
  WriteEntry(Entry("FATAL", file, line, message, fields, true));
  // Nothing else is flushed or torn down: a fatal entry ends the process now.
  _exit(1);
}

}  // namespace qc::log
