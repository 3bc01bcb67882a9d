// The board's rendering of notes: CommonMark in, sanitised HTML out, with the
// sanitiser's independent oracle judging every hostile case.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/note_markdown.h"
#include "storage/validation/html_sanitizer.h"
#include "support/sanitizer_oracle.h"

namespace qc::board {
namespace {

// Each Markdown case is rendered by both renderers: once as a plain note and once as a prompt note
// that has first passed through SanitizeHtml.
TEST(NoteMarkdown, FormattingShows) {
  struct Case {
    const char* Text;
    const char* Html;
  };
  // The code span shows that '<' inside it comes out as &lt;, and the link shows that
  // rel="nofollow" is added to its anchor.
  const Case cases[] = {
      {"**bold** and *em*", "<p><strong>bold</strong> and <em>em</em></p>\n"},
      {"- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
      {"`a < b`", "<p><code>a &lt; b</code></p>\n"},
      {"[docs](https://example.org/x)", "<p><a href=\"https://example.org/x\" rel=\"nofollow\">docs</a></p>\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderNoteMarkdown(c.Text), c.Html) << c.Text;
    // Prompt notes are stored cleaned; what the cleaning kept renders alike.
    EXPECT_EQ(RenderPromptNotesMarkdown(SanitizeHtml(c.Text)), c.Html) << c.Text;
  }
  // Raw inline HTML sets the two renderers apart: a prompt note keeps the <b> that the sanitiser
  // let through, while a plain note drops the tag and keeps only its text.
  EXPECT_EQ(RenderPromptNotesMarkdown(SanitizeHtml("Keep <b>this</b>")), "<p>Keep <b>this</b></p>\n");
  EXPECT_EQ(RenderNoteMarkdown("Keep <b>this</b>"), "<p>Keep this</p>\n") << "a plain note's raw HTML is left out";
}

TEST(NoteMarkdown, HostileNotesComeOutClean) {
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "[x](javascript:alert(1))",
      "[x](JaVaScRiPt:alert(1))",
      "[x](data:text/html;base64,PHNjcmlwdD4=)",
      "![x](javascript:alert(1))",
      "<a href=\"jav&#x09;ascript:alert(1)\">t</a>",
      "<scr<script>ipt>alert(1)</script>",
      "<svg><script>alert(1)</script></svg>",
      "<iframe src=\"https://example.org\"></iframe>",
      "<div style=\"background:url(javascript:alert(1))\">s</div>",
      "[x](<javascript:alert(1)>)",
      "<a href=\"https://ok.example\" onclick=\"alert(1)\">ok</a>",
      "```\n<script>alert(1)</script>\n```",
      "[ref]\n\n[ref]: javascript:alert(1)",
      "<!-- <script>alert(1)</script> -->",
      "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
      "&lt;script&gt;alert(1)&lt;/script&gt;",
  };
  for (const std::string& text : hostile) {
    // The third pipeline gives the raw text to RenderPromptNotesMarkdown with no sanitising first,
    // so that renderer's output must pass the policy check by itself.
    for (const std::string& html : {RenderNoteMarkdown(text), RenderPromptNotesMarkdown(SanitizeHtml(text)),
                                    RenderPromptNotesMarkdown(text)}) {
      // FindPolicyViolations lists what breaks the sanitiser's policy, and an empty list is a
      // pass; on failure the input and its output are both printed.
      EXPECT_EQ(html::FindPolicyViolations(html), std::vector<std::string>()) << text << "\n -> " << html;
    }
  }
}

TEST(NoteMarkdown, TheHtmlObjectNamesOnlyWhatHasText) {
  HumanTask human;
  human.ID = "h";
  AgentTask quiet;
  quiet.ID = "quiet";
  quiet.Todos.emplace(1);
  (*quiet.Todos)[0].ID = "t0";
  AgentTask busy;
  busy.ID = "busy";
  busy.Notes = "*n*";
  busy.Todos.emplace(2);
  (*busy.Todos)[0].ID = "t1";
  (*busy.Todos)[1].ID = "t2";
  (*busy.Todos)[1].HumanPromptNotes = "p";
  JsonWriter w;
  WriteRenderedNotes(w, &human, {&quiet, &busy});
  // Both sides are parsed as JSON, so key order and whitespace do not affect the comparison.
  EXPECT_EQ(nlohmann::json::parse(w.str()),
            nlohmann::json::parse(R"({"busy": {"notes": "<p><em>n</em></p>\n",
                                               "todos": {"t2": {"promptNotes": "<p>p</p>\n"}}}})"));
  // A human task with notes is keyed by its own ID, even when the agent list is empty.
  human.Notes = "done";
  JsonWriter withHuman;
  WriteRenderedNotes(withHuman, &human, {});
  EXPECT_EQ(nlohmann::json::parse(withHuman.str()), nlohmann::json::parse(R"({"h": {"notes": "<p>done</p>\n"}})"));
}

}  // namespace
}  // namespace qc::board
