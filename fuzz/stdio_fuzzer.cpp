// The stdio transport as a client on standard input meets it: arbitrary
// bytes go through RunStdio (the stream framer, the JSON reader, the
// JSON-RPC checks, dispatch and the worker replies) against a server with
// fake tools. Beyond "no crash, no hang":
//  - every line written is one compact JSON-RPC response (or a batch of
//    them) in valid UTF-8, ending in a line feed;
//  - a session that ends without a fault answered every request exactly
//    once, and never ends well when the framer found a fault;
//  - the framer cuts the same values, and fails with the same fault,
//    however the bytes are split into reads (before a fault, reads in
//    pieces may hand out the one value whose next byte came later).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/batch.h"
#include "fuzz_support.h"
#include "json/json_reader.h"
#include "mcp/json_stream.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/transport/stdio_transport.h"

namespace {

using qc::fuzz::Require;

mcp::Server& TheServer() {
  static mcp::Server* server = [] {
    auto* s = new mcp::Server(mcp::ServerInfo{"quorvane-coordinator-mcp", "1.0.0"}, 2);
    qc::fuzz::AddFakeTools(*s);
    return s;
  }();
  return *server;
}

struct Framing {
  std::vector<std::string> Values;
  std::string Fault;  // empty when the stream ended cleanly
};

// Runs the framer the way RunStdio does (take every whole value after each
// read, Finish at end of input), with reads of `chunk` bytes; 0 means one
// read of everything.
Framing Frame(std::string_view data, size_t chunk) {
  mcp::JsonStreamSplitter splitter;
  Framing out;
  auto drain = [&]() {
    for (;;) {
      auto next = splitter.Next();
      if (!next.ok()) {
        out.Fault = next.error().message();
        return false;
      }
      // A value over the message bound: never at the sizes fuzzed here,
      // but taken as RunStdio takes it, so the framing stays the same.
      if (std::optional<size_t> dropped = splitter.TakeOversized()) {
        out.Values.push_back("<" + std::to_string(*dropped) + " bytes dropped>");
        continue;
      }
      if (!next->has_value()) return true;
      out.Values.push_back(std::move(**next));
    }
  };
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t len = chunk == 0 ? data.size() : std::min(chunk, data.size() - pos);
    splitter.Append(data.substr(pos, len));
    pos += len;
    if (!drain()) return out;
  }
  if (!drain()) return out;
  if (qc::Status s = splitter.Finish(); !s.ok()) out.Fault = s.error().message();
  return out;
}

int MemFd(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  Require(fd >= 0, "memfd_create");
  return fd;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    Require(n > 0, "writing the input file");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ReadAll(int fd) {
  std::string out;
  Require(::lseek(fd, 0, SEEK_SET) == 0, "rewinding the output file");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    Require(n >= 0, "reading the output file");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void CheckResponse(const mcp::Json& r, const std::string& line) {
  Require(r.is_object(), "a response is an object", line);
  auto v = r.find("jsonrpc");
  Require(v != r.end() && *v == "2.0", "a response carries jsonrpc 2.0", line);
  Require(r.contains("id"), "a response carries an id", line);
  const bool hasResult = r.contains("result");
  const bool hasError = r.contains("error");
  Require(hasResult != hasError, "a response holds exactly one of result and error", line);
  if (hasError) {
    const mcp::Json& e = r["error"];
    Require(e.is_object() && e.contains("code") && e["code"].is_number_integer() && e.contains("message") &&
                e["message"].is_string(),
            "an error has an integer code and a text message", line);
  }
}

// How many lines a clean session must write for these values: one per
// request, one per batch that holds at least one request or is too large.
size_t ExpectedReplies(const std::vector<std::string>& values) {
  size_t replies = 0;
  for (const std::string& text : values) {
    auto parsed = qc::ParseJson(text);
    Require(parsed.ok(), "a clean session only read values that parse", text);
    auto isRequest = [](const mcp::Json& m) {
      auto kind = mcp::ClassifyMessage(m);
      Require(kind.ok(), "a clean session only read valid messages", m.dump(-1, ' ', false, mcp::Json::error_handler_t::replace));
      return *kind == mcp::MessageKind::kRequest;
    };
    if (parsed->is_array() && parsed->size() > mcp::kMaxBatchMessages) {
      replies += 1;  // refused whole, with one error
    } else if (parsed->is_array()) {
      bool any = false;
      for (const auto& m : *parsed) any = isRequest(m) || any;
      replies += any ? 1 : 0;
    } else {
      replies += isRequest(*parsed) ? 1 : 0;
    }
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The framer alone, read whole and in small pieces whose size the input
  // picks: both must agree value for value.
  const Framing whole = Frame(input, 0);
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 7;
  const Framing pieces = Frame(input, chunk);
  Require(whole.Fault == pieces.Fault, "faults do not depend on how the bytes arrive",
          whole.Fault + " | " + pieces.Fault);
  if (whole.Fault.empty()) {
    Require(whole.Values == pieces.Values, "values do not depend on how the bytes arrive");
  } else {
    // A wrong byte after a value stops the value when it came with it, and
    // only then: read in pieces, the one value before the fault may have
    // gone out before its next byte arrived.
    const bool prefix = pieces.Values.size() >= whole.Values.size() &&
                        pieces.Values.size() <= whole.Values.size() + 1 &&
                        std::equal(whole.Values.begin(), whole.Values.end(), pieces.Values.begin());
    Require(prefix, "before a fault, reading in pieces hands out at most the one value more");
  }

  // The whole session.
  const int in = MemFd("stdin");
  const int out = MemFd("stdout");
  WriteAll(in, input);
  Require(::lseek(in, 0, SEEK_SET) == 0, "rewinding the input file");
  const qc::Status status = mcp::RunStdio(TheServer(), in, out);
  const std::string written = ReadAll(out);
  ::close(in);
  ::close(out);

  Require(written.empty() || written.back() == '\n', "output ends with a line feed", written);
  size_t lines = 0;
  size_t start = 0;
  while (start < written.size()) {
    const size_t end = written.find('\n', start);
    const std::string line = written.substr(start, end - start);
    start = end + 1;
    ++lines;
    Require(!line.empty(), "no empty output lines");
    Require(qc::utf8::IsValid(line), "output is valid UTF-8", line);
    auto parsed = qc::ParseJson(line);
    Require(parsed.ok(), "each output line is one JSON text", line);
    if (parsed->is_array()) {
      Require(!parsed->empty(), "a batch answer is not empty", line);
      for (const auto& r : *parsed) CheckResponse(r, line);
    } else {
      CheckResponse(*parsed, line);
    }
  }

  if (status.ok()) {
    Require(whole.Fault.empty(), "a framing fault ends the session with a fault", whole.Fault);
    Require(lines == ExpectedReplies(whole.Values), "a clean session answers every request exactly once",
            written);
  } else if (whole.Fault.empty()) {
    // Writes to the output file cannot fail, so only a value can have
    // ended the session: one that does not parse, is no valid message, or
    // is a batch.
    bool culprit = false;
    for (const std::string& text : whole.Values) {
      auto parsed = qc::ParseJson(text);
      if (!parsed.ok() || parsed->is_array() || !mcp::ClassifyMessage(*parsed).ok()) culprit = true;
    }
    Require(culprit, "a session of valid single messages ends without a fault", status.error().message());
  }
  return 0;
}
