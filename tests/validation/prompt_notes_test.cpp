/*
 * Tests ValidatePromptNotes, which returns either the text to store or an error. The limit of 5000
 * is counted in code points on the text as given, before sanitizing, with each byte of a broken
 * UTF-8 sequence counting as one. Because escaping adds bytes, the stored result can be longer
 * than 5000. A parameterized table fixes the exact stored text for each part of the markup policy:
 * kept elements and attributes, forced rel="nofollow", removed scripts, styles and forms, entity
 * handling and newline normalization.
 */
#include "storage/validation/prompt_notes.h"

#include <string>

#include <gtest/gtest.h>

namespace qc {
namespace {

// The exact error text the rejection tests compare against.
constexpr const char* kTooLong = "prompt notes exceed maximum length of 5000 characters";

// Concatenates unit the given number of times; reserve makes one allocation up front, and zero
// times gives an empty string.
std::string Repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Boundary case: 5000 is still accepted, and the ASCII text comes back unchanged.
TEST(ValidatePromptNotesTest, AcceptsExactly5000CodePoints) {
  Result<std::string> result = ValidatePromptNotes(Repeat("a", 5000));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, Repeat("a", 5000));
}

// One over the limit fails with the length message and no underlying cause.
TEST(ValidatePromptNotesTest, Rejects5001CodePoints) {
  Result<std::string> result = ValidatePromptNotes(Repeat("a", 5001));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kTooLong);
  EXPECT_EQ(result.error().cause(), nullptr);
}

TEST(ValidatePromptNotesTest, CountsCharactersNotBytes) {
  // 5000 characters of 2, 3 and 4 bytes each: far more than 5000 bytes.
  for (std::string_view unit : {"é", "€", "😀"}) {
    // 5000 of each unit is 10000, 15000 and 20000 bytes, and each is accepted and returned
    // unchanged; 5001 of any unit is rejected.
    Result<std::string> ok = ValidatePromptNotes(Repeat(unit, 5000));
    ASSERT_TRUE(ok.ok()) << unit;
    EXPECT_EQ(*ok, Repeat(unit, 5000));
    Result<std::string> tooLong = ValidatePromptNotes(Repeat(unit, 5001));
    ASSERT_FALSE(tooLong.ok()) << unit;
    EXPECT_EQ(tooLong.error().message(), kTooLong);
  }
}

TEST(ValidatePromptNotesTest, CountsEachBrokenByteAsOneCharacter) {
  // A lone continuation byte and a truncated 3-byte sequence (2 bytes) add
  // three characters; 4997 letters more make 5000.
  std::string notes = Repeat("a", 4997) + "\x80" + "\xE2\x82";
  EXPECT_TRUE(ValidatePromptNotes(notes).ok());
  EXPECT_FALSE(ValidatePromptNotes(notes + "a").ok());
}

TEST(ValidatePromptNotesTest, MeasuresTheTextBeforeSanitising) {
  // Markup counts toward the limit even though it is removed...
  std::string script = "<script>" + Repeat("x", 4990) + "</script>";
  ASSERT_GT(script.size(), 5000u);
  Result<std::string> removed = ValidatePromptNotes(script);
  ASSERT_FALSE(removed.ok());
  // ...and escaping may make the stored text longer than the limit.
  Result<std::string> escaped = ValidatePromptNotes(Repeat("&", 5000));
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->size(), 5u * 5000u);
}

TEST(ValidatePromptNotesTest, EmptyTextStaysEmpty) {
  // Empty input is valid, not an error, and is stored as empty.
  Result<std::string> result = ValidatePromptNotes("");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "");
}

// Name becomes the test-name suffix through the generator lambda of INSTANTIATE_TEST_SUITE_P, so
// each must be unique and made only of letters, digits and underscores.
struct Case {
  const char* Name;
  std::string Input;
  std::string Expected;
};

class SanitisedNotesTest : public testing::TestWithParam<Case> {};

// Each table input must be accepted; on failure the validator's error message is printed.
TEST_P(SanitisedNotesTest, StoresTheExpectedText) {
  Result<std::string> result = ValidatePromptNotes(GetParam().Input);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, GetParam().Expected);
}

// Markdown stays as text with only its HTML-special characters escaped. Class, style and on*
// attributes are removed. rel on links is replaced by nofollow, and is dropped together with a
// rejected href. Attribute values of the wrong form (lang "en-US", id with a space, width "10px",
// rowspan "x") are removed alone. Void elements are self-closed, boolean attributes get an empty
// value, tables gain tbody, and form controls disappear while their text stays.
INSTANTIATE_TEST_SUITE_P(
    Policy, SanitisedNotesTest,
    testing::Values(
        Case{"MarkdownQuote", "> quote", "&gt; quote"},
        Case{"MarkdownKeptAsText", "# Title\n\n- item *one*\n- `code` & [link](http://x.example)",
             "# Title\n\n- item *one*\n- `code` &amp; [link](http://x.example)"},
        Case{"Apostrophe", "don't", "don&#39;t"},
        Case{"DoubleQuote", "say \"hi\"", "say &#34;hi&#34;"},
        Case{"BoldAndItalic", "<b>bold</b> and <i>italic</i> <strong>s</strong> <em>e</em>",
             "<b>bold</b> and <i>italic</i> <strong>s</strong> <em>e</em>"},
        Case{"ClassStyleAndEventsRemoved",
             "<p class=\"c\" style=\"color:red\" onclick=\"alert(1)\" onmouseover=x>text</p>", "<p>text</p>"},
        Case{"GlobalAttributesKept", "<span id=\"a-1:b.c_d\" lang=\"en\" dir=\"RTL\" title=\"it's\">x</span>",
             "<span id=\"a-1:b.c_d\" lang=\"en\" dir=\"RTL\" title=\"it&#39;s\">x</span>"},
        Case{"BadLangAndIdRemoved", "<span lang=\"en-US\" id=\"a b\">x</span>", "<span>x</span>"},
        Case{"ScriptRemovedWithContent", "before<script>alert('x')</script>after", "beforeafter"},
        Case{"OnlyScriptBecomesEmpty", "<script>alert(1)</script>", ""},
        Case{"StyleRemovedWithContent", "a<style>p{color:red}</style>b", "ab"},
        Case{"UnknownElementKeepsText", "<font color=red>red</font> <blink>on</blink>", "red on"},
        Case{"LinkGainsNofollow", "<a href=\"https://example.com/x?a=1&amp;b=2\">x</a>",
             "<a href=\"https://example.com/x?a=1&amp;b=2\" rel=\"nofollow\">x</a>"},
        Case{"GivenRelReplaced", "<a rel=\"noopener author\" href=\"/docs\" target=\"_blank\">x</a>",
             "<a href=\"/docs\" target=\"_blank\" rel=\"nofollow\">x</a>"},
        Case{"ScriptLinkLosesHrefAndRel", "<a href=\"javascript:alert(1)\" rel=\"me\">x</a>", "<a>x</a>"},
        Case{"MailtoKept", "<a href=\"MAILTO:me@example.com\">m</a>",
             "<a href=\"MAILTO:me@example.com\" rel=\"nofollow\">m</a>"},
        Case{"UrlTrimmed", "<a href=\"  http://example.com/ \n\">x</a>",
             "<a href=\"http://example.com/\" rel=\"nofollow\">x</a>"},
        Case{"ImageAttributes",
             "<img src=\"/i.png\" alt=\"A &amp; B\" width=\"10\" height=\"50%\" border=\"0\" onerror=\"x\" "
             "style=\"s\">",
             "<img src=\"/i.png\" alt=\"A &amp; B\" width=\"10\" height=\"50%\" border=\"0\"/>"},
        Case{"BadImageSizeRemoved", "<img src=\"a.png\" width=\"10px\">", "<img src=\"a.png\"/>"},
        Case{"VoidElements", "a<br>b<hr>c<wbr>d", "a<br/>b<hr/>c<wbr/>d"},
        Case{"ListAttributes", "<ol type=\"i\" start=\"-2\" reversed><li value=\"7\" type=\"X\">x</li></ol>",
             "<ol type=\"i\" start=\"-2\" reversed=\"\"><li value=\"7\">x</li></ol>"},
        Case{"TableCells",
             "<table><tr><th scope=\"col\" colspan=\"2\" onclick=\"x\">h</th><td rowspan=\"x\" "
             "valign=\"top\">d</td></tr></table>",
             "<table><tbody><tr><th scope=\"col\" colspan=\"2\">h</th><td valign=\"top\">d</td></tr></tbody></table>"},
        Case{"Gauges", "<meter value=\"0.5\" min=\"0\" max=\"1e0\" high=\"x\">m</meter><progress value=\"3\">p</progress>",
             "<meter value=\"0.5\" min=\"0\" max=\"1e0\">m</meter><progress value=\"3\">p</progress>"},
        Case{"DetailsAndTime",
             "<details open><summary>s</summary><time datetime=\"2025-03-07T14:05Z\">t</time></details>",
             "<details open=\"\"><summary>s</summary><time datetime=\"2025-03-07T14:05Z\">t</time></details>"},
        Case{"QuoteCite", "<blockquote cite=\"javascript:x\">a</blockquote><q cite=\"http://a.example/\">b</q>",
             "<blockquote>a</blockquote><q cite=\"http://a.example/\">b</q>"},
        Case{"CommentRemoved", "a<!-- hidden -->b", "ab"},
        Case{"EntitiesResolvedThenEscaped", "&eacute;&#233;&lt;&copy;&nbsp;&amp;amp;",
             "\xC3\xA9\xC3\xA9&lt;\xC2\xA9\xC2\xA0&amp;amp;"},
        Case{"CrlfBecomesLf", "a\r\nb\rc\n", "a\nb\nc\n"},
        Case{"CarriageReturnReferenceBecomesLf", "a&#13;&#10;b", "a\nb"},
        Case{"UnclosedTagsClosed", "<b>bold <i>both", "<b>bold <i>both</i></b>"},
        Case{"PreLeadingLineFeedKept", "<pre>\n\ncode</pre>", "<pre>\n\ncode</pre>"},
        Case{"FormControlsRemovedTextKept", "<form action=\"/x\"><label>L</label><input value=v><button>B</button></form>",
             "LB"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.Name; });

}  // namespace
}  // namespace qc
