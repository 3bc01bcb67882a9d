/*
 * Tests the logger's line format and where its output goes. FormatLine joins these parts with
 * tabs: a timestamp with milliseconds and the local offset, the level, the caller as last folder,
 * file and line, the message, and, when there are fields, a JSON object with a blank after each
 * colon and comma. The LOG_ macros write only to standard error. An error entry is followed by
 * stack-trace lines, a fatal entry exits with code 1, and concurrent entries each arrive as whole
 * lines. Two helpers swap TZ and redirect a file descriptor into a temporary file.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qc::log {
namespace {

// Sets TZ for one test and puts the previous value back.
class ScopedTimeZone {
 public:
  // Keeps the previous TZ before overriding it. tzset makes the C library reread the variable so
  // the new zone takes effect.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the old value, or removes the variable if there was none, so later tests see the
  // original zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sends fd `target` to a temporary file while alive; Text() reads it.
class CapturedFd {
 public:
  // mkstemp creates the file and fills in name. dup keeps the original descriptor for Restore, and
  // dup2 then points the target at the file.
  explicit CapturedFd(int target) : target_(target) {
    char name[] = "/tmp/qc_log_test_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(target_);
    dup2(fd_, target_);
  }
  ~CapturedFd() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // Setting saved_ to -1 makes later calls do nothing, so an explicit Restore before reading and
  // the one in the destructor do not clash.
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, target_);
    close(saved_);
    saved_ = -1;
  }
  // Opens the file again by path, so it sees every byte written through the redirected descriptor.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int target_;
  int fd_;
  int saved_;
  std::string path_;
};

// Group 1 is the time with exactly three fraction digits. Group 2 is Z or a ±HHMM offset without a
// colon, unlike JsonWriter times. In the line tests that follow, group 3 is the line number.
const char* const kTimeRe = R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})(Z|[+-]\d{4}))";

TEST(LogLineTest, FieldsAsJsonWithBlanksAfterColonsAndCommas) {
  // The line is captured here and compared against the regex's third group, so the number tracks
  // the call site.
  const int line = __LINE__;
  const std::string out = FormatLine("INFO", __FILE__, line, "All handlers registered successfully",
                                     {{"tools", 16}, {"resources", int64_t{2}}, {"database", "coordinator_db"}});
  const std::regex re(std::string("^") + kTimeRe +
                      "\tINFO\tlog/logger_test\\.cpp:(\\d+)\tAll handlers registered successfully\t"
                      R"(\{"tools": 16, "resources": 2, "database": "coordinator_db"\}$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, re)) << out;
  EXPECT_EQ(m[3].str(), std::to_string(line));
}

TEST(LogLineTest, NoFieldsMeansNoTrailingTab) {
  const std::string out = FormatLine("ERROR", "/a/b/c/server.cpp", 7, "Server error", {});
  const std::regex re(std::string("^") + kTimeRe + "\tERROR\tc/server\\.cpp:7\tServer error$");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// Only the last folder and the file name are kept. A path with no folder is kept as it is.
TEST(LogLineTest, CallerIsLastFolderAndFile) {
  const struct {
    const char* File;
    const char* Want;
  } cases[] = {
      {"/work/main/src/main/app.cpp", "\tmain/app.cpp:1\t"},
      {"../../src/log/x.cpp", "\tlog/x.cpp:1\t"},
      {"main/app.cpp", "\tmain/app.cpp:1\t"},
      {"app.cpp", "\tapp.cpp:1\t"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(FormatLine("INFO", c.File, 1, "m", {}), testing::HasSubstr(c.Want)) << c.File;
  }
}

TEST(LogLineTest, FieldTextsEscapedLikeJson) {
  const std::string out = FormatLine("INFO", "x/y.cpp", 1, "m", {{"k\"ey", "a\"b\\c\n<&>\t\U0001F600"}});
  EXPECT_THAT(out, testing::EndsWith("\tm\t{\"k\\\"ey\": \"a\\\"b\\\\c\\n\\u003c\\u0026\\u003e\\t\U0001F600\"}"));
}

// POSIX TZ signs run west-positive, so UTC+5 gives -0500. The angle brackets give the zone a name
// that holds digits and signs.
TEST(LogLineTest, TimeCarriesTheLocalOffsetOrZ) {
  const struct {
    const char* Tz;
    const char* Zone;
  } cases[] = {
      {"UTC", "Z"},
      {"UTC+5", "-0500"},                // POSIX signs: five hours west
      {"<+0530>-5:30", "+0530"},
      {"<-0330>3:30", "-0330"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.Tz);
    const std::string out = FormatLine("INFO", "a/b.cpp", 1, "m", {});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("^") + kTimeRe))) << out;
    EXPECT_EQ(m[2].str(), c.Zone) << c.Tz << ": " << out;
  }
}

// strptime reads the local wall time to the second. timegm treats it as UTC, and taking off 3
// hours gives epoch seconds, which must fall between the two clock readings.
TEST(LogLineTest, TimeIsNowInTheLocalZone) {
  ScopedTimeZone tz("<+0300>-3");
  const std::time_t before = std::time(nullptr);
  const std::string out = FormatLine("INFO", "a/b.cpp", 1, "m", {});
  const std::time_t after = std::time(nullptr);
  std::tm tm{};
  ASSERT_NE(strptime(out.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << out;
  const std::time_t logged = timegm(&tm) - 3 * 3600;
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

// errorLine comes from __LINE__ + 1 so that it names the LOG_ERROR line; the INFO call is two
// lines above it. Both descriptors are restored before the files are read.
TEST(LoggerTest, InfoAndErrorGoToStandardErrorOnly) {
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  LOG_INFO("first", {{"n", 1}});
  const int errorLine = __LINE__ + 1;
  LOG_ERROR("Error disconnecting from MongoDB", {{"error", "boom"}});
  err.Restore();
  out.Restore();

  EXPECT_EQ(out.Text(), "");
  const std::string text = err.Text();
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_THAT(lines[0], testing::EndsWith("\tINFO\tlog/logger_test.cpp:" + std::to_string(errorLine - 2) +
                                          "\tfirst\t{\"n\": 1}"));
  EXPECT_THAT(lines[1], testing::EndsWith("\tERROR\tlog/logger_test.cpp:" + std::to_string(errorLine) +
                                          "\tError disconnecting from MongoDB\t{\"error\": \"boom\"}"));
  // The stack trace follows on lines of their own, none of them a log entry.
  for (size_t i = 2; i < lines.size(); ++i) {
    EXPECT_FALSE(std::regex_search(lines[i], std::regex(std::string("^") + kTimeRe + "\t"))) << lines[i];
  }
  EXPECT_EQ(text.back(), '\n');
}

// The death test runs the call in a child process and matches its standard error against the
// pattern.
TEST(LoggerDeathTest, FatalWritesTheEntryAndExitsWithOne) {
  EXPECT_EXIT(LOG_FATAL("Failed to ping MongoDB", {{"error", "server selection timeout"}}),
              testing::ExitedWithCode(1),
              "\tFATAL\tlog/logger_test\\.cpp:[0-9]+\tFailed to ping MongoDB\t\\{\"error\": \"server selection "
              "timeout\"\\}\n");
}

// Eight threads each write 100 entries with a 3000-byte payload. Every line must match a complete
// entry and the count must come to 800, so no entry is split across lines or merged with another.
TEST(LoggerTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 100;
  const std::string payload(3000, 'x');
  CapturedFd err(STDERR_FILENO);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) LOG_INFO(payload, {{"thread", t}, {"i", i}});
      });
    }
    for (auto& th : threads) th.join();
  }
  err.Restore();
  std::stringstream ss(err.Text());
  const std::regex re(std::string("^") + kTimeRe + "\tINFO\tlog/logger_test\\.cpp:\\d+\tx{3000}\t" +
                      R"(\{"thread": \d, "i": \d+\}$)");
  int count = 0;
  for (std::string l; std::getline(ss, l);) {
    ASSERT_TRUE(std::regex_match(l, re)) << l.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

}  // namespace
}  // namespace qc::log
