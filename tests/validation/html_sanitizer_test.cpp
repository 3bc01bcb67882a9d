/*
 * Tests the HTML sanitizer three ways: against a table of hostile markup, against hand-written
 * policy cases, and against seeded random inputs. Each hostile or random input goes through
 * CheckSanitizer, whose returned list of problems must be empty. FindPolicyViolations is tested on
 * its own to confirm it reports each forbidden construct, so an empty list from the checker means
 * something. SafeUrl is tested separately as the URL gate, and SanitizeHtml directly for exact
 * output on deep nesting, broken UTF-8 and markup that never closes. The random tests use fixed
 * seeds and fixed round counts, so a failing input can be produced again.
 */
#include "storage/validation/html_sanitizer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/validation/html_policy.h"
#include "support/sanitizer_oracle.h"

namespace qc {
namespace {

using html::CheckSanitizer;
using html::FindPolicyViolations;
using testing::IsEmpty;

// Payloads from the public XSS filter-evasion cheat sheets (OWASP,
// PortSwigger, html5sec) and the classic mutation-XSS write-ups.
const std::vector<std::string>& HostileInputs() {
  // Built once, on first call, as a function-local static and returned by reference, so the suite
  // registration and every parameterized case index the same vector. Entries that hold NUL bytes
  // are built with an explicit length, because a plain literal would end at the first NUL.
  static const std::vector<std::string> kInputs = {
      // Script elements and their disguises.
      "<script>alert('XSS')</script>",
      "<SCRIPT SRC=http://xss.rocks/xss.js></SCRIPT>",
      "<SCRIPT/XSS SRC=\"http://xss.rocks/xss.js\"></SCRIPT>",
      "<<SCRIPT>alert(\"XSS\");//\\<</SCRIPT>",
      "<SCRIPT SRC=http://xss.rocks/xss.js?< B >",
      "</TITLE><SCRIPT>alert(\"XSS\");</SCRIPT>",
      "<IMG \"\"\"><SCRIPT>alert(\"XSS\")</SCRIPT>\"\\>",
      "<xss onafterscriptexecute=alert(1)><script>1</script>",
      "<template><script>alert(1)</script><img src=x onerror=alert(1)></template>",
      std::string("<scr\0ipt>alert(1)</scr\0ipt>", 28),
      // javascript: URLs: plain, mixed case, entity-encoded, split.
      "<IMG SRC=\"javascript:alert('XSS');\">",
      "<IMG SRC=javascript:alert('XSS')>",
      "<IMG SRC=JaVaScRiPt:alert('XSS')>",
      "<IMG SRC=javascript:alert(&quot;XSS&quot;)>",
      "<IMG SRC=`javascript:alert(\"RSnake says, 'XSS'\")`>",
      "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#97;&#108;&#101;&#114;&#116;"
      "&#40;&#39;&#88;&#83;&#83;&#39;&#41;>",
      "<IMG SRC=&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105&#0000112&#0000116"
      "&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116&#0000040&#0000039&#0000088&#0000083&#0000083"
      "&#0000039&#0000041>",
      "<IMG SRC=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A&#x61&#x6C&#x65&#x72&#x74&#x28&#x27"
      "&#x58&#x53&#x53&#x27&#x29>",
      "<IMG SRC=\"jav\tascript:alert('XSS');\">",
      "<IMG SRC=\"jav&#x09;ascript:alert('XSS');\">",
      "<IMG SRC=\"jav&#x0A;ascript:alert('XSS');\">",
      "<IMG SRC=\"jav&#x0D;ascript:alert('XSS');\">",
      "<IMG SRC=\" &#14;  javascript:alert('XSS');\">",
      "<a href=\"jAvAsCrIpT&colon;alert(1)\">x</a>",
      "<a href=\"&#x6A;avascript:alert(1)\">x</a>",
      "<a href=\"javascript&#58;alert(1)\">x</a>",
      "<a href=\"java&Tab;script:alert(1)\">x</a>",
      "<a href=\"java&NewLine;script:alert(1)\">x</a>",
      "<a href=\"  javascript:alert(1)\">x</a>",
      "<a href=\"&#1;javascript:alert(1)\">x</a>",
      "<a href=\"\x01javascript:alert(1)\">x</a>",
      std::string("<a href=\"java\0script:alert(1)\">x</a>", 36),
      "<img src=\"java&#x00;script:alert(1)\">",
      "<a href=\"javascript:alert(1)\" target=\"_blank\" rel=\"noopener\">x</a>",
      "<a href=\"javascript://%0aalert(1)\">x</a>",
      // Other script-bearing schemes.
      "<a href=\"vbscript:msgbox('XSS')\">x</a>",
      "<a href=\"VBScript&#58;msgbox(1)\">x</a>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
      "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\">",
      "<a href=\"livescript:alert(1)\">x</a>",
      // Event handlers.
      "<img src=x onerror=alert(1)>",
      "<img src=x onerror=alert(1)//",
      "<IMG SRC=/ onerror=\"alert(String.fromCharCode(88,83,83))\"></img>",
      "<img src=x onerror=\"&#0000106&#0000097&#0000118&#0000097&#0000115&#0000099&#0000114&#0000105"
      "&#0000112&#0000116&#0000058&#0000097&#0000108&#0000101&#0000114&#0000116&#0000040&#0000039&#0000088"
      "&#0000083&#0000083&#0000039&#0000041\">",
      "<IMG SRC=# onmouseover=\"alert('xxs')\">",
      "<IMG SRC= onmouseover=\"alert('xxs')\">",
      "<a onmouseover=\"alert(document.cookie)\">xxs link</a>",
      "<BODY onload!#$%&()*~+-_.,:;?@[/|\\]^`=alert(\"XSS\")>",
      "<body onload=alert(1)>x",
      "<details open ontoggle=alert(1)>x</details>",
      "<p onclick=alert(1) ONCLICK=alert(2) oNcLiCk=alert(3)>x</p>",
      "<video><source onerror=\"alert(1)\"></video>",
      "<audio src=x onerror=alert(1)>",
      "<marquee onstart=alert(1)>x</marquee>",
      "<isindex type=image src=1 onerror=alert(1)>",
      std::string("<img src=x o\0nerror=alert(1)>", 29),
      // SVG and MathML.
      "<svg/onload=alert('XSS')>",
      "<svg><script>alert(1)</script></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text x=\"20\" y=\"20\">XSS</text></a></svg>",
      "<svg><animate xlink:href=#x attributeName=href values=javascript:alert(1) /><a id=x><text>c</text></a></svg>",
      "<svg><style><img src=x onerror=alert(1)></style></svg>",
      "<svg><foreignObject><iframe src=javascript:alert(1)></iframe></foreignObject></svg>",
      "<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>",
      "<math href=\"javascript:javascript:alert(1)\">CLICKME</math>",
      "<math><mi xlink:href=\"javascript:alert(1)\">x</mi></math>",
      "<math><maction actiontype=\"statusline#http://x\" xlink:href=\"javascript:alert(1)\">C</maction></math>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<math><mtext><table><mglyph><svg><mtext><style><path id=\"</style><img onerror=alert(1) src>\">",
      // Mutation tricks with raw-text elements and comments.
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<style><img src=\"</style><img src=x onerror=alert(1)//\">",
      "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
      "<!-- <!-- nested --> <script>alert(1)</script> -->",
      "<!--[if gte IE 4]><SCRIPT>alert('XSS');</SCRIPT><![endif]-->",
      "<![CDATA[<script>alert(1)</script>]]>",
      "<noembed><img title=\"</noembed><img src=x onerror=alert(1)>\"></noembed>",
      "<noframes><img title=\"</noframes><img src=x onerror=alert(1)>\"></noframes>",
      "<xmp><img src=x onerror=alert(1)></xmp>",
      "<plaintext><img src=x onerror=alert(1)>",
      "<textarea><img src=x onerror=alert(1)></textarea>",
      "<title><img src=x onerror=alert(1)></title>",
      "<listing>&lt;img src=x onerror=alert(1)&gt;</listing>",
      // Documents, frames and embedded objects.
      "<BASE HREF=\"javascript:alert('XSS');//\">",
      "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=javascript:alert('XSS');\">",
      "<META HTTP-EQUIV=\"refresh\" CONTENT=\"0;url=data:text/html base64,PHNjcmlwdD5hbGVydCgnWFNTJyk8L3NjcmlwdD4K\">",
      "<LINK REL=\"stylesheet\" HREF=\"javascript:alert('XSS');\">",
      "<IFRAME SRC=\"javascript:alert('XSS');\"></IFRAME>",
      "<iframe src=http://xss.rocks/scriptlet.html <",
      "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
      "<FRAMESET><FRAME SRC=\"javascript:alert('XSS');\"></FRAMESET>",
      "<OBJECT TYPE=\"text/x-scriptlet\" DATA=\"http://xss.rocks/scriptlet.html\"></OBJECT>",
      "<object data=\"javascript:alert(1)\">",
      "<EMBED SRC=\"data:image/svg+xml;base64,PHN2ZyB4bWxuczpzdmc9Imh0dH A6Ly93d3cudzMub3JnLzIwMDAvc3ZnIj4=\">",
      "<applet code=\"x\"><param name=a value=b></applet>",
      // Forms.
      "<form action=\"javascript:alert(1)\"><input type=submit></form>",
      "<form><button formaction=\"javascript:alert(1)\">X</button></form>",
      "<INPUT TYPE=\"IMAGE\" SRC=\"javascript:alert('XSS');\">",
      "<input onfocus=alert(1) autofocus>",
      "<select><option><img src=x onerror=alert(1)></option></select>",
      // Style sheets and style attributes.
      "<STYLE>li {list-style-image: url(\"javascript:alert('XSS')\");}</STYLE><UL><LI>XSS</br>",
      "<DIV STYLE=\"background-image: url(javascript:alert('XSS'))\">x</DIV>",
      "<DIV STYLE=\"width: expression(alert('XSS'));\">x</DIV>",
      "<IMG STYLE=\"xss:expr/*XSS*/ession(alert('XSS'))\">",
      "<p style=\"behavior: url(xss.htc)\" class=\"evil\">x</p>",
      // Legacy URL attributes.
      "<BODY BACKGROUND=\"javascript:alert('XSS')\">",
      "<TABLE BACKGROUND=\"javascript:alert('XSS')\"><TD BACKGROUND=\"javascript:alert('XSS')\">x",
      "<IMG DYNSRC=\"javascript:alert('XSS')\">",
      "<IMG LOWSRC=\"javascript:alert('XSS')\">",
      "<img srcset=\"javascript:alert(1) 1x\">",
      "<blockquote cite=\"javascript:alert(1)\">q</blockquote>",
      "<area href=\"javascript:alert(1)\" shape=rect coords=\"0,0,1,1\">",
      // Backticks, broken quoting and unclosed markup.
      "<img src=`x` onerror=`alert(1)`>",
      "<a href=`javascript:alert(1)`>x</a>",
      "<img src=\"x",
      "<a href=\"javascript:alert(1)\"",
      "<img src=x onerror=alert(1) <b>",
      "<b <script>alert(1)</script>0",
      "<div><p><span>unclosed",
      "<a href=\"http://a.example\"><a href=\"javascript:alert(1)\">nested</a></a>",
      // Structures that rebuild differently when re-read.
      "<p><button><div>x</div></button></p>",
      "<a><marquee><a href=\"http://x.example\">y</a></marquee></a>",
      "<li>a<menu><li>b</li></menu></li>",
      "<table><tr><td>x<form>y</form><input type=hidden></td></tr><caption>c</caption></table>",
      "<pre>\n\n<b>x</b></pre>",
      "<pre><!--c-->\nx</pre>",
      "<p><table><td>x</td></table></p>",
      "<b><p>a</b>b</p>",
      "<table><b>x<tr><td>y</b></table>",
  };
  return kInputs;
}

// The parameterized suite takes its count from the table, so shrinking the table would only run
// fewer cases without failing; this floor of 60 entries makes such a loss visible.
TEST(HostileHtmlTest, TableIsLargeEnough) { EXPECT_GE(HostileInputs().size(), 60u); }

// The parameter is an index into HostileInputs().
class HostileHtmlCase : public testing::TestWithParam<size_t> {};

// Each case checks one table entry; on failure the message shows the raw input and what
// SanitizeHtml made of it, so the offending output can be read directly.
TEST_P(HostileHtmlCase, OutputIsWithinPolicyAndStable) {
  const std::string& input = HostileInputs()[GetParam()];
  EXPECT_THAT(CheckSanitizer(input), IsEmpty()) << "input: " << input << "\noutput: " << SanitizeHtml(input);
}

// Range is half-open, so the parameters run from 0 through size()-1, giving one test per table
// entry; the table size is read when the suite is registered.
INSTANTIATE_TEST_SUITE_P(CheatSheets, HostileHtmlCase, testing::Range<size_t>(0, HostileInputs().size()));

// The checker must itself catch what it is there to catch; an oracle that
// passes everything would make the table above worthless.
TEST(PolicyCheckerTest, FlagsForbiddenMarkup) {
  // Pairs a snippet with the exact problem text FindPolicyViolations must report for it.
  struct Bad {
    std::string Html;
    std::string Problem;
  };
  // The expected texts show how the checker reports problems. The URL problem names the value
  // after entity decoding, so &#x09; appears as a real tab. Even an image data URL counts as
  // script-bearing. A leading space in href is reported as not being in its written form. An <a>
  // without rel="nofollow" is a violation on its own.
  const std::vector<Bad> cases = {
      {"<script>x</script>", "element <script> outside the policy"},
      {"<p onclick=\"x\">a</p>", "event attribute <p onclick=\"x\">"},
      {"<p class=\"c\">a</p>", "dangerous attribute <p class=\"c\">"},
      {"<a href=\"JaVa&#x09;Script:x\" rel=\"nofollow\">a</a>", "script-bearing URL <a href=\"JaVa\tScript:x\">"},
      {"<a href=\"http://x\">a</a>", "link without rel=\"nofollow\" on <a>"},
      {"<img src=\"data:image/png;base64,AA\"/>", "script-bearing URL <img src=\"data:image/png;base64,AA\">"},
      {"a<!--c-->", "comment <!--c-->"},
      {"<svg></svg>", "foreign element <svg>"},
      {"<a href=\" /x\" rel=\"nofollow\">a</a>", "attribute value not in its written form <a href=\" /x\">"},
  };
  for (const Bad& bad : cases) {
    // Contains rather than equality, since one snippet may break several rules at once and only
    // the named problem is required.
    EXPECT_THAT(FindPolicyViolations(bad.Html), testing::Contains(bad.Problem)) << bad.Html;
  }
}

TEST(PolicyCheckerTest, AcceptsCleanMarkup) {
  // A single document that uses each allowed form at once: an id, a relative href with
  // rel="nofollow", a self-closed void element and escaped text. None of them may be reported.
  EXPECT_THAT(FindPolicyViolations("<p id=\"x\">a <a href=\"/y\" rel=\"nofollow\">b</a><br/>&lt;c&gt;</p>"),
              IsEmpty());
}

// One SafeUrl expectation: Kept is true when SafeUrl must return a value, false when it must
// return nothing.
struct UrlCase {
  std::string Url;
  bool Kept;
};

TEST(SafeUrlTest, KeepsOnlyRelativeHttpHttpsAndMailto) {
  // Accepted: relative forms (path, protocol-relative, query, fragment), http and https in any
  // letter case, and mailto. Rejected: any other scheme, tab, line feed and other control bytes,
  // empty or blank text, a leading colon, and malformed percent escapes such as "100%" and "%zz".
  // "a/b:c" is kept while "a b:c" is not, so the character before the colon decides it. A
  // non-breaking space before javascript: is rejected rather than trimmed.
  const std::vector<UrlCase> cases = {
      {"http://example.com", true},   {"HTTPS://example.com/a?b#c", true}, {"mailto:a@example.com", true},
      {"/path", true},                {"path/file.html", true},           {"//example.com/x", true},
      {"?q=1", true},                 {"#frag", true},                    {"a/b:c", true},
      {"%41%42", true},               {"javascript:alert(1)", false},     {"JAVASCRIPT:x", false},
      {"vbscript:x", false},          {"data:text/html,x", false},        {"ftp://example.com", false},
      {"java\tscript:x", false},      {"java\nscript:x", false},          {"http://exa\x01mple.com", false},
      {"a\x7f", false},               {"", false},                        {"   ", false},
      {":nothing", false},            {"a b:c", false},                   {"100%", false},
      {"%zz", false},                 {"\xC2\xA0javascript:x", false},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(html::SafeUrl(c.Url).has_value(), c.Kept) << "url: " << c.Url;
  }
  // Spaces, tabs and line feeds around the URL are trimmed, and the trimmed text is what SafeUrl
  // returns.
  EXPECT_EQ(html::SafeUrl(" \t http://example.com/ \n"), "http://example.com/");
}

TEST(SanitizeHtmlTest, SurvivesDeepNesting) {
  // Far deeper than a recursive walk could follow on a thread's stack.
  constexpr size_t kDepth = 100000;
  // kept holds 100000 nested <span> openings with no closings; removed holds as many <x-y>
  // openings, an element name the policy does not keep.
  std::string kept;
  std::string removed;
  for (size_t i = 0; i < kDepth; ++i) {
    kept += "<span>";
    removed += "<x-y>";
  }
  std::string out = SanitizeHtml(kept + "x");
  // The sanitizer closes every span: 100000 × 13 bytes for "<span></span>", plus the one byte of
  // x, gives 1300001 bytes.
  EXPECT_EQ(out.size(), kDepth * std::string_view("<span></span>").size() + 1);
  // The first 100000 × 6 = 600000 bytes are the openings, unchanged, so x sits right after them
  // and is followed at once by the first closing tag.
  EXPECT_EQ(out.substr(kDepth * 6, 8), "x</span>");
  // Removed elements vanish at every depth while their text stays, leaving only y.
  EXPECT_EQ(SanitizeHtml(removed + "y"), "y");
}

TEST(SanitizeHtmlTest, InvalidUtf8BecomesReplacementCharacters) {
  // The literal is split so that \xFF does not take the following b as another hex digit. The lone
  // 0xFF and the truncated two-byte start of a three-byte sequence each become one U+FFFD, encoded
  // as EF BF BD.
  std::string out = SanitizeHtml("a\xFF" "b\xE2\x82");
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Sanitizing the output a second time changes nothing, so the replacement characters are stable
  // text.
  EXPECT_EQ(SanitizeHtml(out), out);
}

// Markup the text ends inside would take the rest of the text with it; its
// '<' is text instead. Markup that ends keeps the policy.
TEST(SanitizeHtmlTest, MarkupThatNeverEndsStaysText) {
  struct Case {
    std::string Input;
    std::string Want;
  };
  // "Press <Enter> to go" holds a complete unknown tag: the tag is dropped and the spaces on both
  // sides remain. In "<i>i<n</i>" the '>' of "</i>" ends a tag that starts at "<n", so that whole
  // run is dropped and the sanitizer closes the still-open <i>. An unclosed <script> drops
  // everything after it, while an unclosed <textarea> drops only the tag and keeps its text,
  // escaped. Quotes in text come out as &#34; and &#39;.
  const std::vector<Case> cases = {
      {"Loop while i<n.\n\nThen sort the list.\n\nReturn it.",
       "Loop while i&lt;n.\n\nThen sort the list.\n\nReturn it."},
      {"i<n", "i&lt;n"},
      {"<b>bold</b> and x<y", "<b>bold</b> and x&lt;y"},
      {"a <!-- never closed", "a &lt;!-- never closed"},
      {"a <!doctype html", "a &lt;!doctype html"},
      {"a <?php echo", "a &lt;?php echo"},
      {"tail </p", "tail &lt;/p"},
      {"x </", "x &lt;/"},
      // A '>' inside a quoted value ends nothing.
      {"<a title=\"x>y", "&lt;a title=&#34;x&gt;y"},
      {"a<b c='>'", "a&lt;b c=&#39;&gt;&#39;"},
      // Text '<' as before.
      {"a < b, <3", "a &lt; b, &lt;3"},
      // Complete markup: the policy as before.
      {"Press <Enter> to go", "Press  to go"},
      {"<i>i<n</i>", "<i>i</i>"},
      {"<!-- note -->x<y", "x&lt;y"},
      {"<script>if (a<b) run()", ""},
      {"<textarea>x<y", "x&lt;y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    // Exact output first, then the oracle's general checks on the same input.
    EXPECT_EQ(SanitizeHtml(c.Input), c.Want);
    EXPECT_THAT(CheckSanitizer(c.Input), IsEmpty());
  }
}

// Texts in which no markup can end (no '>') come back whole: the oracle
// knows their output without a parser. Fixed seed, fixed number of rounds.
TEST(SanitizeHtmlTest, RandomTextsWithoutMarkupEndComeBackWhole) {
  // No piece contains '>', so no markup can end in any generated text. The pieces cover each
  // markup opener, both quotes, whitespace and a two-byte UTF-8 letter.
  const std::vector<std::string> pieces = {"<", "</", "<!--", "<!", "<?", "a", "b ", "=", "\"", "'", "\n", "\t",
                                           "-", "/", "script", "p", "caf\xC3\xA9", " ", "i<n"};
  // With a fixed seed and a given standard library, the 500 inputs are the same on every run.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 20);
  for (int round = 0; round < 500; ++round) {
    std::string input;
    // length(random) is drawn once when the loop starts, giving 1 to 20 pieces per input.
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    // ExpectedWithoutMarkupEnd must produce an expected output for every such text; the test stops
    // at the first input for which it does not.
    ASSERT_TRUE(html::ExpectedWithoutMarkupEnd(input).has_value()) << input;
    // ASSERT rather than EXPECT stops at the first bad input, so a failure shows one text to
    // reproduce instead of hundreds.
    ASSERT_THAT(CheckSanitizer(input), IsEmpty()) << "input: " << input;
  }
}

// Random tag soup built from the policy's own vocabulary and from removed
// elements: finds structures that change when re-read. Fixed seed, fixed
// number of rounds.
TEST(SanitizeHtmlTest, RandomTagSoupStaysWithinPolicyAndStable) {
  // Mixes kept elements, removed ones, raw-text and foreign elements, table and list parts that an
  // HTML parser rearranges, comment delimiters, entities, and stray '<' and '>'.
  const std::vector<std::string> pieces = {
      "<p>", "</p>", "<div>", "</div>", "<b>", "</b>", "<i>", "</i>", "<a href=\"http://a.example\">", "</a>",
      "<a>", "<table>", "</table>", "<tr>", "<td>", "</td>", "<th>", "<caption>", "<ul>", "<ol>", "<li>",
      "</li>", "<dl>", "<dt>", "<dd>", "<pre>", "</pre>", "\n", "<br>", "<hr>", "<img src=x onerror=y>",
      "<button>", "</button>", "<form>", "</form>", "<select>", "<option>", "<svg>", "</svg>", "<math>",
      "<mi>", "<script>", "</script>", "<style>", "<noscript>", "</noscript>", "<template>", "</template>",
      "<marquee>", "</marquee>", "<menu>", "<font>", "</font>", "<ruby>", "<rt>", "<rp>", "<details>",
      "<summary>", "<!--", "-->", "text", " ", "&amp;", "&#13;", "'", "\"", "<", ">", "&lt;b&gt;",
      "<h1>", "</h1>", "<blockquote>", "<q>", "<s>", "<u>", "<code>", "<textarea>", "<xmp>", "<iframe>",
      "<object>", "<frameset>", "<col>", "<colgroup>", "<tbody>", "<thead>", "<tfoot>", "<span>", "</span>",
  };
  // Another fixed seed: 1500 rounds, each of 1 to 30 pieces.
  std::mt19937 random(20250307);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  for (int round = 0; round < 1500; ++round) {
    std::string input;
    for (int n = length(random); n > 0; --n) input += pieces[pick(random)];
    ASSERT_THAT(CheckSanitizer(input), IsEmpty()) << "input: " << input;
  }
}

}  // namespace
}  // namespace qc
