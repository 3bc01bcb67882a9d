// Golden transcripts: client lines in, server lines out, each replayed through
// the stdio transport with the input cut into chunks of 1 byte, 7 bytes and
// whole, so framing never depends on how the bytes arrive.

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "stdio_harness.h"

namespace mcp::testing {
namespace {

// ---- message builders (ids and params are JSON texts) ----

std::string Req(const std::string& id, const std::string& method, const std::string& params = "") {
  // The id and params are pasted in as raw JSON text, so a string id must carry its own quotes:
  // Req("\"a\"", "ping") gives "id":"a". An empty params string leaves the key out entirely, while
  // passing "null" or "[]" sends that literal value, which the transcripts use to tell absent
  // params from wrong ones.
  std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + '"';
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}

// With no id this is a notification, so every transcript that sends one expects no output line for
// it.
std::string Note(const std::string& method) { return R"({"jsonrpc":"2.0","method":")" + method + R"("})"; }

// Only the revision varies. The capabilities and clientInfo stay fixed, so the server's answer
// depends solely on the revision it accepts.
std::string InitReq(const std::string& id, const std::string& version) {
  return Req(id, "initialize",
             R"({"protocolVersion":")" + version +
                 R"(","capabilities":{},"clientInfo":{"name":"golden","version":"0"}})");
}

// The result is spliced in as JSON text, so callers pass "{}" or a prebuilt object such as
// TextResult(...).
std::string Res(const std::string& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

// `message` is the JSON string's content, already escaped.
std::string Err(const std::string& id, int code, const std::string& message, const std::string& data = "") {
  // The message goes between quotes unchanged, so callers escape it themselves: the C++ literal
  // "\\\"" becomes \" in the expected line. The closing "}}" ends both the error object and the
  // envelope, and the data key appears only when data is non-empty.
  std::string s = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
                  R"(,"message":")" + message + '"';
  if (!data.empty()) s += R"(,"data":)" + data;
  return s + "}}";
}

// The expected capabilities and serverInfo are identical whether or not fakes are registered. Only
// the echoed revision and id change between transcripts.
std::string InitRes(const std::string& id, const std::string& version) {
  return Res(id, R"({"protocolVersion":")" + version +
                     R"(","capabilities":{"logging":{},"prompts":{},"resources":{"listChanged":true,"subscribe":true},)"
                     R"("tools":{"listChanged":true}},"serverInfo":{"name":"quorvane-coordinator-mcp",)"
                     R"("version":"1.0.0"}})");
}

// Every line, the last included, ends in a line feed. Transcripts that test a missing final feed,
// CRLF or trailing blanks build their input by hand instead.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Before initialize, any method the gate refuses is answered with -32600 and this wording.
std::string Gate(const std::string& id, const std::string& method) {
  return Err(id, -32600, "method \\\"" + method + "\\\" is invalid during session initialization");
}

// Worked example: Nested(513) puts 511 '[' and then 511 ']' inside params.x, which with the
// envelope and params gives 513 levels; Nested(512) gives 510 arrays.
std::string Nested(int depth) {
  // The message itself is two levels: the envelope and params.
  const int arrays = depth - 2;
  return Req("1", "ping", R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
}

// The expected tools/list answer lists names in byte order. "Beta" precedes "echo" because
// upper-case letters have lower byte values, and the name starting with byte 0xC3 comes last
// because that byte is above every ASCII byte. The echo schema's keys are expected in sorted order
// as well.
const std::string kToolsList =
    R"({"tools":[)"
    R"({"name":"Beta","description":"Upper case sorts first","inputSchema":{"type":"object"}},)"
    R"({"name":"echo","description":"Echoes its arguments","inputSchema":)"
    R"({"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"}},)"
    R"({"name":"fail","description":"Always fails","inputSchema":{"type":"object"}},)"
    R"({"name":"throw","description":"Always throws","inputSchema":{"type":"object"}},)"
    "{\"name\":\"\xc3\xa9" R"(clair","description":"Sorts after every ASCII name","inputSchema":{"type":"object"}}]})";

const std::string kResourcesList =
    R"({"resources":[)"
    R"({"uri":"Test://Z","name":"Zed","description":"Upper-case scheme","mimeType":"text/plain"},)"
    R"({"uri":"test://a/fails","name":"Fails","description":"A record that is gone","mimeType":"application/json"},)"
    R"({"uri":"test://b/one","name":"One","description":"A readable record","mimeType":"application/json"},)"
    R"({"uri":"test://c/throws","name":"Throws","description":"A broken handler","mimeType":"text/plain"}]})";

// The isError key is emitted only for failures; successful results omit it instead of writing
// false.
std::string TextResult(const std::string& text, bool isError = false) {
  return R"({"content":[{"type":"text","text":")" + text + R"("}])" + (isError ? R"(,"isError":true)" : "") + "}";
}

// ---- the transcripts ----

struct Transcript {
  // With the defaults, a transcript expects a clean end of input, compares the fault text exactly
  // when one is given, and compares output lines in sequence.
  Transcript(std::string name, bool fakes, std::string in, std::vector<std::string> out, std::string fault = "",
             bool faultIsPrefix = false, bool ordered = true)
      : Name(std::move(name)),
        Fakes(fakes),
        In(std::move(in)),
        Out(std::move(out)),
        Fault(std::move(fault)),
        FaultIsPrefix(faultIsPrefix),
        Ordered(ordered) {}

  // Becomes part of the gtest test name, which is why callers replace hyphens with underscores.
  std::string Name;
  bool Fakes;                // register the fake tools and resources
  // Raw bytes fed to the transport, including any line feeds, CRs or blanks under test.
  std::string In;
  // Expected output lines without their line feeds; an empty list means the server writes nothing.
  std::vector<std::string> Out;
  std::string Fault;         // empty: the session ends with its input
  bool FaultIsPrefix;        // the rest is the JSON reader's own wording
  bool Ordered;              // false where workers answer in any order
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Transcript& t, std::ostream* os) { *os << t.Name; }

// Even at the revision named here, the fault text mentions the session's revision in parentheses,
// which is why two constants exist.
const char* const kBatchFault =
    "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-06-18)";
// Before initialize a stream stands at the newest session revision.
const char* const kBatchFaultBeforeInitialize =
    "JSON-RPC batching is not supported in 2025-06-18 and later (request version: 2025-11-25)";

// Each entry is later run three times, once per chunk size, so every expectation must hold no
// matter how the input is split.
std::vector<Transcript> AllTranscripts() {
  std::vector<Transcript> all;

  // -- initialize and revisions --
  for (const std::string v : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}) {
    // Hyphens are not allowed in gtest parameter names, so they become underscores.
    std::string name = "initialize_" + v;
    std::replace(name.begin(), name.end(), '-', '_');
    // The initialized notification gets no line, so only two answers are expected for three
    // inputs.
    all.push_back({name, false, Lines({InitReq("1", v), Note("notifications/initialized"), Req("2", "ping")}),
                   {InitRes("1", v), Res("2", "{}")}});
  }
  // A revision the server does not know is not an error; the reply offers the newest revision
  // instead.
  all.push_back({"initialize_unknown_revision_gets_latest", false, Lines({InitReq("1", "1999-01-01")}),
                 {InitRes("1", "2025-11-25")}});
  // A non-string protocolVersion is tolerated the same way as an unknown one, and the string id
  // "a" is echoed back with its quotes.
  all.push_back({"initialize_revision_not_a_string", false,
                 Lines({Req("\"a\"", "initialize", R"({"protocolVersion":20241105})")}),
                 {InitRes("\"a\"", "2025-11-25")}});
  // Params may be missing entirely for initialize; the server still answers with the newest
  // revision.
  all.push_back({"initialize_without_params", false, Lines({Req("1", "initialize")}), {InitRes("1", "2025-11-25")}});
  // A second initialize is refused with -32600 rather than renegotiating, so the session stays at
  // the first revision.
  all.push_back({"initialize_twice", false, Lines({InitReq("1", "2024-11-05"), InitReq("2", "2025-06-18")}),
                 {InitRes("1", "2024-11-05"), Err("2", -32600, "session is already initialized")}});

  // -- the gate before initialize --
  all.push_back({"pre_initialize_gate", true,
                 Lines({Req("1", "tools/list"), Req("2", "ping"), Note("notifications/initialized"),
                        Req("3", "resources/read"), Req("4", "tools/call", R"({"name":"echo"})"),
                        Req("5", "foo/bar"), InitReq("6", "2025-06-18"), Req("7", "resources/templates/list")}),
                 {Gate("1", "tools/list"), Res("2", "{}"), Gate("3", "resources/read"), Gate("4", "tools/call"),
                  Gate("5", "foo/bar"), InitRes("6", "2025-06-18"), Res("7", R"({"resourceTemplates":[]})")}});

  // -- the cheap protocol methods --
  all.push_back(
      {"protocol_methods", false,
       Lines({InitReq("1", "2025-06-18"), Req("2", "logging/setLevel", R"({"level":"debug"})"),
              Req("3", "resources/templates/list"), Req("4", "prompts/list"), Req("7", "foo/bar"),
              Req("8", "tools/list", "[]"), Note("notifications/cancelled"),
              R"({"jsonrpc":"2.0","id":99,"result":{}})", R"({"jsonrpc":"2.0","id":98,"error":{"code":1,"message":"x"}})",
              Req("\"s\"", "ping", "null"), Req("1.5", "ping")}),
       {InitRes("1", "2025-06-18"), Res("2", "{}"), Res("3", R"({"resourceTemplates":[]})"),
        Res("4", R"({"prompts":[]})"),
        Err("7", -32601, "method \\\"foo/bar\\\" not found"),
        Err("8", -32602, "invalid params: params must be an object"), Res("\"s\"", "{}"), Res("1.5", "{}")}});

  // -- resource subscriptions (a subscription's first reading is a call, so
  // its answer may pass the ones after it) --
  all.push_back({"subscriptions", true,
                 Lines({InitReq("1", "2025-06-18"), Req("2", "resources/subscribe", R"({"uri":"test://b/one"})"),
                        Req("3", "resources/unsubscribe", R"({"uri":"test://b/one"})"),
                        Req("4", "resources/subscribe", R"({"uri":"no uri"})"), Req("5", "resources/subscribe"),
                        Req("6", "resources/unsubscribe", R"({"uri":7})")}),
                 {InitRes("1", "2025-06-18"), Res("2", "{}"), Res("3", "{}"),
                  Err("4", -32602, "invalid params: missing scheme"),
                  Err("5", -32600, "missing required params for method \\\"resources/subscribe\\\""),
                  Err("6", -32602, "invalid params: \\\"uri\\\" must be a string")},
                 "", false, /*ordered=*/false});

  // -- lists --
  all.push_back({"lists_empty", false,
                 Lines({InitReq("1", "2025-06-18"), Req("2", "tools/list"), Req("3", "resources/list"),
                        Req("4", "tools/list", R"({"cursor":null})"), Req("5", "resources/list", "{}"),
                        Req("6", "tools/list", R"({"cursor":"eg=="})")}),
                 {InitRes("1", "2025-06-18"), Res("2", R"({"tools":[]})"), Res("3", R"({"resources":[]})"),
                  Res("4", R"({"tools":[]})"), Res("5", R"({"resources":[]})"), Res("6", R"({"tools":[]})")}});
  all.push_back({"lists_in_byte_order", true,
                 Lines({InitReq("1", "2025-06-18"), Req("2", "tools/list"), Req("3", "resources/list"),
                        // "ZWNobw==" names "echo": the page goes on after it.
                        Req("4", "tools/list", R"({"cursor":"ZWNobw=="})"),
                        // "dGVzdDovL2I=" names "test://b", which is not listed itself.
                        Req("5", "resources/list", R"({"cursor":"dGVzdDovL2I="})")}),
                 {InitRes("1", "2025-06-18"), Res("2", kToolsList), Res("3", kResourcesList),
                  Res("4", R"({"tools":[)"
                           R"({"name":"fail","description":"Always fails","inputSchema":{"type":"object"}},)"
                           R"({"name":"throw","description":"Always throws","inputSchema":{"type":"object"}},)"
                           "{\"name\":\"\xc3\xa9"
                           R"(clair","description":"Sorts after every ASCII name","inputSchema":{"type":"object"}}]})"),
                  Res("5", R"({"resources":[)"
                           R"({"uri":"test://b/one","name":"One","description":"A readable record","mimeType":"application/json"},)"
                           R"({"uri":"test://c/throws","name":"Throws","description":"A broken handler","mimeType":"text/plain"}]})")}});
  // Every malformed cursor gets the same bare "invalid params" text. The cases are a bad alphabet,
  // missing padding, a number, an empty string, and a value one character away from a valid
  // cursor.
  all.push_back({"lists_bad_cursor", true,
                 Lines({InitReq("1", "2025-06-18"), Req("2", "tools/list", R"({"cursor":"!!!!"})"),
                        Req("3", "resources/list", R"({"cursor":"ZWNobw"})"), Req("4", "tools/list", R"({"cursor":5})"),
                        Req("5", "tools/list", R"({"cursor":""})"), Req("6", "tools/list", R"({"cursor":"ZWNobx=="})")}),
                 {InitRes("1", "2025-06-18"), Err("2", -32602, "invalid params"), Err("3", -32602, "invalid params"),
                  Err("4", -32602, "invalid params"), Err("5", -32602, "invalid params"),
                  Err("6", -32602, "invalid params")}});

  // -- tools/call --
  all.push_back(
      {"tool_calls", true,
       Lines({InitReq("1", "2025-06-18"), Req("2", "tools/call", R"({"name":"echo","arguments":{"text":"hi","n":1}})"),
              Req("3", "tools/call", R"({"name":"echo"})"), Req("4", "tools/call", R"({"name":"echo","arguments":null})"),
              Req("5", "tools/call", R"({"name":"echo","arguments":[1]})"), Req("6", "tools/call", R"({"name":"fail"})"),
              Req("7", "tools/call", R"({"name":"throw"})"), Req("8", "tools/call", R"({"name":"nope"})"),
              Req("9", "tools/call", R"({"arguments":{}})"), Req("10", "tools/call"), Req("11", "tools/call", "null"),
              Req("12", "tools/call", R"({"name":"Echo"})")}),
       {InitRes("1", "2025-06-18"), Res("2", TextResult(R"(args:{\"n\":1,\"text\":\"hi\"})")),
        Res("3", TextResult("no arguments")), Res("4", TextResult("args:null")), Res("5", TextResult("args:[1]")),
        Res("6", TextResult("\xe2\x9d\x8c Error: boom", true)),
        Err("7", -32603, "internal error: tool \\\"throw\\\" failed: kaboom"),
        Err("8", -32602, "unknown tool \\\"nope\\\""), Err("9", -32602, "invalid params: \\\"name\\\" must be a string"),
        Err("10", -32600, "missing required params for method \\\"tools/call\\\""),
        Err("11", -32600, "missing required params for method \\\"tools/call\\\""),
        Err("12", -32602, "unknown tool \\\"Echo\\\"")},
       "", false, false});

  // -- resources/read --
  all.push_back(
      {"resource_reads", true,
       Lines({InitReq("1", "2025-06-18"), Req("2", "resources/read", R"({"uri":"test://b/one"})"),
              Req("3", "resources/read", R"({"uri":"test://a/fails"})"),
              Req("4", "resources/read", R"({"uri":"test://nope"})"),
              Req("5", "resources/read", R"({"uri":"TEST://b/one"})"), Req("6", "resources/read"),
              Req("7", "resources/read", "{}"), Req("8", "resources/read", R"({"uri":"test://c/throws"})")}),
       {InitRes("1", "2025-06-18"),
        Res("2", R"({"contents":[{"uri":"test://b/one","mimeType":"application/json",)"
                 R"("text":"{\n  \"a\": \"\u003cb\u003e\u0026\"\n}"}]})"),
        Err("3", 0, "failed to retrieve human task: human task with ID x not found"),
        Err("4", -32002, "Resource not found", R"({"uri":"test://nope"})"),
        Err("5", -32002, "Resource not found", R"({"uri":"TEST://b/one"})"),
        Err("6", -32600, "missing required params for method \\\"resources/read\\\""),
        Err("7", -32602, "invalid params: \\\"uri\\\" must be a string"),
        Err("8", -32603, "internal error: reading \\\"test://c/throws\\\" failed: read kaboom")},
       "", false, false});

  // -- batches --
  for (const std::string v : {"2025-03-26", "2024-11-05"}) {
    // Older revisions accept batches. A batch's answers come back as one array line, and an
    // all-notification batch produces no line at all.
    std::string name = "batch_at_" + v;
    std::replace(name.begin(), name.end(), '-', '_');
    // The answers here are unordered because the tool call inside the first batch is handled by a
    // worker.
    all.push_back(
        {name, true,
         Lines({InitReq("1", v),
                "[" + Req("2", "ping") + "," + Note("notifications/initialized") + "," +
                    Req("3", "tools/call", R"({"name":"echo"})") + "," + Req("4", "prompts/list") + "]",
                "[" + Note("notifications/initialized") + "]", "[" + Req("5", "foo") + "]"}),
         {InitRes("1", v),
          "[" + Res("2", "{}") + "," + Res("3", TextResult("no arguments")) + "," + Res("4", R"({"prompts":[]})") +
              "]",
          "[" + Err("5", -32601, "method \\\"foo\\\" not found") + "]"},
         "", false, false});
  }
  // At this revision a batch ends the whole session with a fault, so the ping after it is never
  // answered.
  all.push_back({"batch_at_2025_06_18_ends_session", false,
                 Lines({InitReq("1", "2025-06-18"), "[" + Req("2", "ping") + "]", Req("3", "ping")}),
                 {InitRes("1", "2025-06-18")},
                 kBatchFault});
  // The wrapped initialize is never served, and the fault quotes the newest revision because that
  // is where a stream starts before initialize.
  all.push_back({"batch_before_initialize_ends_session", false,
                 Lines({"[" + InitReq("1", "2024-11-05") + "]"}), {}, kBatchFaultBeforeInitialize});
  // An empty batch is a session fault, not an error response, even at a revision that allows
  // batches.
  all.push_back({"batch_empty_ends_session", false, Lines({InitReq("1", "2025-03-26"), "[]"}),
                 {InitRes("1", "2025-03-26")}, "invalid JSON-RPC batch: empty array"});
  // One bad member rejects the whole batch, so the valid ping inside it gets no answer either.
  all.push_back({"batch_with_invalid_member_serves_none_of_it", false,
                 Lines({InitReq("1", "2025-03-26"),
                        "[" + Req("2", "ping") + R"(,{"jsonrpc":"1.0","id":3,"method":"ping"}])"}),
                 {InitRes("1", "2025-03-26")}, R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"});

  // -- framing faults --
  // The faulty line holds a notification: whether a value is served before
  // the byte after it is judged depends on how the bytes arrive (it is not
  // when they come together, see StdioSession), and a notification is
  // answered either way with nothing.
  const std::string initialized = Note("notifications/initialized");
  // The CR before the line feed counts as trailing data after the value, so the session ends and
  // the following ping is never read.
  all.push_back({"crlf_after_message", false,
                 InitReq("1", "2025-06-18") + "\n" + initialized + "\r\n" + Req("2", "ping") + "\n",
                 {InitRes("1", "2025-06-18")}, "invalid trailing data at the end of stream"});
  // A trailing space is treated like the CR. Compare the leading spaces in
  // blank_lines_between_messages, which are accepted.
  all.push_back({"blank_after_message", false, InitReq("1", "2025-06-18") + "\n" + initialized + " \n",
                 {InitRes("1", "2025-06-18")}, "invalid trailing data at the end of stream"});
  // Two values on one line, with no separator, end the session the same way.
  all.push_back({"second_value_on_the_line", false,
                 InitReq("1", "2025-06-18") + "\n" + initialized + Req("2", "ping") + "\n",
                 {InitRes("1", "2025-06-18")}, "invalid trailing data at the end of stream"});
  // Envelope validation failures end the session rather than producing an error response, so no
  // line is written for this request.
  all.push_back({"jsonrpc_1_0", false, Lines({InitReq("1", "2025-06-18"), R"({"jsonrpc":"1.0","id":2,"method":"ping"})"}),
                 {InitRes("1", "2025-06-18")}, R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"});
  // With the bad message first, the expected output is empty: nothing at all was served.
  all.push_back({"jsonrpc_missing", false, Lines({R"({"id":2,"method":"ping"})"}), {},
                 R"(invalid JSON-RPC message: "jsonrpc" must be "2.0")"});
  // An object with neither method nor id cannot be classified as a request, notification or
  // response.
  all.push_back({"neither_method_nor_id", false, Lines({R"({"jsonrpc":"2.0","params":{}})"}), {},
                 "invalid JSON-RPC message: neither a method nor an id"});
  // A null id is rejected here even though string, integer and fractional ids are all accepted
  // elsewhere.
  all.push_back({"request_id_null", false, Lines({R"({"jsonrpc":"2.0","id":null,"method":"ping"})"}), {},
                 R"(invalid JSON-RPC message: "id" must be a string or a number)"});
  // A non-string method fails envelope validation rather than producing method-not-found.
  all.push_back({"method_not_a_string", false, Lines({R"({"jsonrpc":"2.0","id":1,"method":7})"}), {},
                 R"(invalid JSON-RPC message: "method" must be a string)"});
  // The fault text includes the JSON reader's own wording, matched exactly here.
  all.push_back({"not_json", false, Lines({InitReq("1", "2025-06-18"), "hello"}), {InitRes("1", "2025-06-18")},
                 "undecodable message: invalid character 'h' looking for beginning of value"});
  // Only the prefix is fixed. The test also checks that the reader appended some wording of its
  // own after it.
  all.push_back({"malformed_object", false, Lines({R"({"jsonrpc":"2.0","id":1,"method":})"}), {},
                 "undecodable message: ", true});
  // A bare scalar parses as JSON but is rejected for not being an object.
  all.push_back({"scalar_message", false, Lines({"42"}), {}, "invalid JSON-RPC message: not an object"});
  // A JSON string is rejected the same way as the number above.
  all.push_back({"string_message", false, Lines({R"("ping")"}), {}, "invalid JSON-RPC message: not an object"});
  // One level past the limit; nested_512_levels below shows that 512 is still served.
  all.push_back({"nested_513_levels", false, Lines({Nested(513)}), {},
                 "undecodable message: nested deeper than 512 levels"});
  // The input stops partway through an object with no line feed, which is reported as a decode
  // fault after the first answer.
  all.push_back({"cut_off_at_end_of_input", false, InitReq("1", "2025-06-18") + "\n" + R"({"jsonrpc":"2.0","id":2,)",
                 {InitRes("1", "2025-06-18")}, "undecodable message: unexpected end of input inside a message"});

  // -- orderly ends --
  all.push_back({"empty_input", false, "", {}});
  // Lines holding only spaces or tabs are skipped, so this input ends cleanly with no output.
  all.push_back({"blank_lines_only", false, "\n\n  \n\t\n", {}});
  // Blank lines and leading spaces around messages are skipped without changing the answers.
  all.push_back({"blank_lines_between_messages", false,
                 "\n" + InitReq("1", "2025-06-18") + "\n\n   " + Req("2", "ping") + "\n\n",
                 {InitRes("1", "2025-06-18"), Res("2", "{}")}});
  // End of input completes the last message, so a missing final line feed is not a fault.
  all.push_back({"last_message_without_line_feed", false, InitReq("1", "2025-06-18") + "\n" + Req("2", "ping"),
                 {InitRes("1", "2025-06-18"), Res("2", "{}")}});
  // Exactly at the limit, so the ping is answered normally.
  all.push_back({"nested_512_levels", false, Lines({Nested(512)}), {Res("1", "{}")}});
  // The id and params hold brackets and an escaped quote inside strings. The framing must not
  // count them as structure, and the id must be echoed byte for byte.
  all.push_back({"brackets_inside_strings", false,
                 Lines({Req("\"}]{[\\\"\"", "ping", R"({"a":"}}]]\\"})")}), {Res("\"}]{[\\\"\"", "{}")}});
  // The list is rebuilt on each call, and the instantiation below calls it once.
  return all;
}

// The parameter pairs a transcript with a chunk size, where 0 means sending the input in one
// piece.
class GoldenTranscript : public ::testing::TestWithParam<std::tuple<Transcript, size_t>> {};

// Each run gets a fresh server and harness, so no session state carries over between transcripts
// or chunk sizes.
TEST_P(GoldenTranscript, Replays) {
  const auto& [t, chunk] = GetParam();
  Server server(TestInfo(), 4);
  // Without the fakes, the tool and resource lists are empty, as lists_empty expects.
  if (t.Fakes) AddFakes(server);
  StdioHarness harness(server);
  // The input is cut into pieces of the given size before it reaches the transport.
  harness.Send(t.In, chunk);
  // The returned status carries any fault that ended the session. It must be read before the
  // output lines are collected.
  const qc::Status status = harness.Finish();
  std::vector<std::string> lines = harness.RemainingLines();

  // With no expected fault, the session must have ended with its input, and the error message is
  // shown if it did not.
  if (t.Fault.empty()) {
    EXPECT_TRUE(status.ok()) << status.error().message();
  } else if (status.ok()) {
    ADD_FAILURE() << "expected the fault: " << t.Fault;
  } else if (t.FaultIsPrefix) {
    // rfind with position 0 can only match at the start, so this checks that the message starts
    // with the expected prefix.
    EXPECT_EQ(status.error().message().rfind(t.Fault, 0), 0u) << status.error().message();
    // The message must be longer than the prefix, so the reader's wording cannot be missing.
    EXPECT_GT(status.error().message().size(), t.Fault.size());
  } else {
    EXPECT_EQ(status.error().message(), t.Fault);
  }

  // Where workers answer in any order, both lists are sorted and compared as multisets. A missing
  // or duplicated line still fails.
  std::vector<std::string> want = t.Out;
  if (!t.Ordered) {
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
  }
  EXPECT_EQ(lines, want);
}

// Produces names like "empty_input_chunk7" and "empty_input_whole", which is why transcript names
// may contain only characters gtest accepts.
std::string TranscriptName(const ::testing::TestParamInfo<GoldenTranscript::ParamType>& info) {
  const size_t chunk = std::get<1>(info.param);
  return std::get<0>(info.param).Name + (chunk == 0 ? "_whole" : "_chunk" + std::to_string(chunk));
}

// Each transcript runs at chunk sizes 1, 7 and 0, so any difference in framing between how the
// bytes arrive shows up as a failure under the same name.
INSTANTIATE_TEST_SUITE_P(Stdio, GoldenTranscript,
                         ::testing::Combine(::testing::ValuesIn(AllTranscripts()), ::testing::Values(size_t{1}, size_t{7}, size_t{0})),
                         TranscriptName);

}  // namespace
}  // namespace mcp::testing
