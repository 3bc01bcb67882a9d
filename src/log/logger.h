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
  std::string Key;
  std::variant<int64_t, std::string> Value;

  Field(std::string k, std::string v) : Key(std::move(k)), Value(std::move(v)) {}
  Field(std::string k, const char* v) : Key(std::move(k)), Value(std::string(v)) {}
  Field(std::string k, int64_t v) : Key(std::move(k)), Value(v) {}
  Field(std::string k, int v) : Key(std::move(k)), Value(static_cast<int64_t>(v)) {}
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
