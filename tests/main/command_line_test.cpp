#include "main/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace qc {
namespace {

using testing::HasSubstr;
using testing::Not;

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CommandLineTest, VersionAndHelpAnswerOnStdoutAndExit) {
  const struct {
    std::vector<std::string> Args;
    bool Help;
  } cases[] = {
      {{"--version"}, false},
      {{"--stdio", "--version"}, false},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--help", "--version"}, true},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    testing::internal::CaptureStderr();
    const auto exit = HandleCommandLine(c.Args, out, Env({{"HOME", "/home/u"}}));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(exit, 0) << c.Args.front();
    EXPECT_EQ(err, "") << "nothing is logged: nothing starts";
    if (c.Help) {
      EXPECT_EQ(out.str(), HelpText(Env({{"HOME", "/home/u"}})));
    } else {
      EXPECT_EQ(out.str(), "quorvane-coordinator-mcp 1.0.0\n");
    }
  }
}

TEST(CommandLineTest, OtherArgumentsAreLoggedAndIgnored) {
  std::ostringstream out;
  testing::internal::CaptureStderr();
  const auto exit = HandleCommandLine({"--stdio", "serve"}, out, Env({}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit, std::nullopt);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err, HasSubstr("\tINFO\tmain/command_line.cpp:"));
  EXPECT_THAT(err, HasSubstr("\tIgnoring command-line arguments\t{\"arguments\": \"--stdio serve\"}\n"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(HandleCommandLine({}, out, Env({})), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CommandLineTest, HelpNamesEverySettingAndTheStoreOfThisEnvironment) {
  const std::string help = HelpText(Env({{"HOME", "/home/u"}, {"MONGODB_DATABASE", "board"}}));
  for (const char* name : {"MONGODB_URI", "MONGODB_DATABASE", "TRANSPORT_MODE", "MCP_PORT", "COORDINATOR_DATA_DIR",
                           "MCP_ALLOWED_ORIGINS", "MCP_MAX_SESSIONS", "MCP_AUTH_TOKEN", "coordinator_db", "7778",
                           "10000"}) {
    EXPECT_THAT(help, HasSubstr(name));
  }
  EXPECT_THAT(help, HasSubstr("With this environment: /home/u/.local/share/quorvane-coordinator/board.sqlite3\n"));

  // Every variable the configuration reads, as its source names them, so a
  // new setting cannot be left out of the help.
  const char* source = std::getenv("QC_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/src/main/config.cpp");
  const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex read(R"re(Get\(env, "([A-Z_]+)"\))re");
  size_t names = 0;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), read); it != std::sregex_iterator(); ++it, ++names) {
    EXPECT_THAT(help, HasSubstr((*it)[1].str())) << "the help leaves out " << (*it)[1].str();
  }
  EXPECT_GE(names, 10u) << "the configuration's reads were not found";

  const struct {
    std::map<std::string, std::string> Env;
    std::string Where;
  } cases[] = {
      {{{"COORDINATOR_DATA_DIR", "/srv/qc/"}}, "With this environment: /srv/qc/coordinator_db.sqlite3\n"},
      {{{"MONGODB_URI", "mongodb://admin:hunter2@db.example/"}, {"HOME", "/h"}},
       "With this environment: MongoDB, database coordinator_db (no embedded store)\n"},
      {{}, "With this environment: no directory for the embedded store: set COORDINATOR_DATA_DIR, XDG_DATA_HOME or "
           "HOME\n"},
  };
  for (const auto& c : cases) {
    const std::string text = HelpText(Env(c.Env));
    EXPECT_THAT(text, HasSubstr(c.Where));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace qc
