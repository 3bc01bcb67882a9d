#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::log {

// One field of a log entry: integers are written as JSON numbers, texts as
// JSON strings, in the order given.
struct Field {
  std::string key;
  std::variant<int64_t, std::string> value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Field(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
};
using Fields = std::vector<Field>;

// Entries go to standard error as one tab-separated line:
//   <local time +hhmm|Z>\t<LEVEL>\t<folder/file:line>\t<message>[\t<fields JSON>]
// ERROR and FATAL are followed by a stack trace; FATAL then exits with 1.
void Info(const char* file, int line, std::string_view message, const Fields& fields = {});
void Error(const char* file, int line, std::string_view message, const Fields& fields = {});
[[noreturn]] void Fatal(const char* file, int line, std::string_view message, const Fields& fields = {});

// Formats one entry's first line (no stack trace), without the trailing line
// feed. Exposed for tests.
std::string FormatLine(std::string_view level, const char* file, int line, std::string_view message,
                       const Fields& fields);

}  // namespace qc::log

#define LOG_INFO(...) ::qc::log::Info(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) ::qc::log::Error(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_FATAL(...) ::qc::log::Fatal(__FILE__, __LINE__, __VA_ARGS__)
