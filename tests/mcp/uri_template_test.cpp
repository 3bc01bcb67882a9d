/*
 * Parses URI templates that allow only simple {name} expressions, then matches URIs against them.
 * Parse errors name the byte or expression at fault, and an accepted template keeps its text
 * unchanged. Match returns each variable's value as written in the URI, or no value when the URI
 * does not fit the template.
 */
#include "mcp/uri_template.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(UriTemplate, ParseRefusesWhatTheFirstLevelCannotHold) {
  struct Case {
    std::string Text;
    const char* Error;  // "" when accepted
  };
  // Two adjacent expressions are refused, because a literal must separate every pair. A variable
  // used twice is refused as well.
  const std::vector<Case> cases = {
      {"quorvane://task/human/{id}", ""},
      {"quorvane://task/agent/{agentName}/{id}", ""},
      {"a://fixed", ""},
      {"{x}", ""},
      {"a/{x}", ""},
      {"a/{x", "unclosed '{' at byte 2"},
      {"a/x}", "stray '}' at byte 3"},
      {"a/{}", "empty expression at byte 2"},
      {"a/{+x}", "expression {+x} is not a simple variable name (letters, digits and '_' only)"},
      {"a/{?x}", "expression {?x} is not a simple variable name (letters, digits and '_' only)"},
      {"a/{x,y}", "expression {x,y} is not a simple variable name (letters, digits and '_' only)"},
      {"a/{x*}", "expression {x*} is not a simple variable name (letters, digits and '_' only)"},
      {"a/{x}{y}", "expressions {x} and {y} have no literal text between them"},
      {"a/{x}/{x}", "variable {x} appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const qc::Result<UriTemplate> t = UriTemplate::Parse(c.Text);
    if (*c.Error == '\0') {
      ASSERT_TRUE(t.ok()) << t.error().message();
      // The accepted text is checked to round-trip exactly through text().
      EXPECT_EQ(t->text(), c.Text);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), c.Error);
    }
  }
}

TEST(UriTemplate, MatchSplitsAUriIntoItsValues) {
  struct Case {
    std::string Template;
    std::string Uri;
    std::optional<UriVariables> Expected;
  };
  // Literals compare case-sensitively, values must be nonempty, and percent escapes stay
  // undecoded. Values may contain '/', '?' and '#'. Traced: in "a/1--2----3", z takes "3" from the
  // end; y is then the shortest value preceded by "--", which is "2--"; that leaves x = "1".
  const std::vector<Case> cases = {
      {"quorvane://task/human/{id}", "quorvane://task/human/0b6f-11", UriVariables{{"id", "0b6f-11"}}},
      {"quorvane://task/human/{id}", "quorvane://task/human/", std::nullopt},
      {"quorvane://task/human/{id}", "quorvane://task/HUMAN/1", std::nullopt},
      {"quorvane://task/human/{id}", "quorvane://task/human", std::nullopt},
      {"quorvane://task/human/{id}", "quorvane://task/human/a%2Fb", UriVariables{{"id", "a%2Fb"}}},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/alpha/7",
       UriVariables{{"agentName", "alpha"}, {"id", "7"}}},
      // Values are taken from the end, each as short as it can be.
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/team/lead/7",
       UriVariables{{"agentName", "team/lead"}, {"id", "7"}}},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/who?#/7",
       UriVariables{{"agentName", "who?#"}, {"id", "7"}}},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/alpha/", std::nullopt},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent//7", std::nullopt},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/7", std::nullopt},
      {"quorvane://task/agent/{agentName}/{id}", "quorvane://task/agent/", std::nullopt},
      {"a/{x}.json", "a/b.c.json", UriVariables{{"x", "b.c"}}},
      {"a/{x}.json", "a/.json", std::nullopt},
      {"a/{x}.json", "a/b.jso", std::nullopt},
      {"a/{x}--{y}--{z}", "a/1--2----3", UriVariables{{"x", "1"}, {"y", "2--"}, {"z", "3"}}},
      {"a://fixed", "a://fixed", UriVariables{}},
      {"a://fixed", "a://fixed/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Template + " <- " + c.Uri);
    const qc::Result<UriTemplate> t = UriTemplate::Parse(c.Template);
    ASSERT_TRUE(t.ok()) << t.error().message();
    // Match yields an optional, so a URI that does not fit compares equal to std::nullopt.
    EXPECT_EQ(t->Match(c.Uri), c.Expected);
  }
}

}  // namespace
}  // namespace mcp
