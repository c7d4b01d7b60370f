/*
 * Runs one request/reply exchange with a consolidation sidecar over a socket and turns the answer
 * into a typed result. Run fills a request from its arguments and the environment lookup and
 * passes it to RunWithOptions, which dials, sends a length-prefixed JSON body and reads a reply
 * framed the same way. That reply is an envelope whose report_json text is parsed a second time
 * and decoded by ResultFromJSON. Failures return as a Status naming the step that failed, with
 * free text from the reply escaped and cut by QuotePeerText.
 */
#include "consolidation/client.h"

#include <errno.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "common/utf8.h"
#include "ipc/socket.h"

namespace tamri::consolidation {

namespace {

// substr clamps to the length of s, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The cause of a dial error without the dialler's own "ipc dial <path>: " prefix.
std::string DialCause(const std::string& msg, const std::string& path) {
  // RunWithOptions puts the path in its own message, so keeping the prefix would name it twice. A
  // message with neither prefix is returned whole.
  for (const std::string& p : {"ipc dial " + path + ": ", std::string("ipc dial: ")}) {
    if (StartsWith(msg, p)) return msg.substr(p.size());
  }
  return msg;
}

// Reads up to `n` bytes into `buf`, stopping early only when the peer closes; `got` says how
// many arrived.
Status ReadUpTo(int fd, char* buf, size_t n, size_t& got, ipc::Deadline deadline) {
  got = 0;
  while (got < n) {
    // MSG_DONTWAIT keeps recv from blocking whatever the mode of the socket, so waiting happens in
    // poll below, where the deadline bounds it.
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // A close by the peer is not an error here: the caller compares `got` with `n` and can report
    // both numbers.
    if (r == 0) return Status::OK();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Status::Error(strerror(errno));
    // Recomputed on each pass, so a reply arriving in many pieces still shares one deadline. The
    // cast truncates, so less than a millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ipc::Clock::now()).count();
    if (left <= 0) return Status::Error("deadline exceeded");
    pollfd p{fd, POLLIN, 0};
    // The cap of 1 << 30 ms, about 12 days, keeps the cast within int. A timeout or EINTR falls
    // through to the loop, which tries recv again and rechecks the deadline.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) {
      return Status::Error(strerror(errno));
    }
  }
  return Status::OK();
}

// The peer's "read: " / "write: " prefix is replaced by the step's own.
std::string Cause(const Status& s) {
  // For example, "read: deadline exceeded" gives "deadline exceeded", which the caller puts after
  // "read response length: ".
  const std::string& m = s.message();
  for (std::string_view p : {"read: ", "write: "}) {
    if (StartsWith(m, p)) return m.substr(p.size());
  }
  return m;
}

// An absent or null key leaves `out` as the caller set it. A real such as 2.5 is refused rather
// than rounded.
Status DecodeCount(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Status::OK();
  if (!it->is_number_integer()) {
    return Status::Error(std::string(key) + ": want an integer, got " + JSONTypeName(*it));
  }
  out = it->get<int64_t>();
  return Status::OK();
}

}  // namespace

// RequestFromJSON looks up these same key names, so a rename has to be made in both.
Json ToJSON(const ConsolidateRequest& r) {
  return Json{{"task", r.task},
              {"lancedb_path", r.lancedb_path},
              {"sqlite_path", r.sqlite_path},
              {"llm_endpoint", r.llm_endpoint},
              {"llm_model", r.llm_model},
              {"llm_api_key", r.llm_api_key},
              {"llm_budget", r.llm_budget},
              {"epsilon", r.epsilon},
              {"min_points", r.min_points},
              {"model_dir", r.model_dir}};
}

Result<ConsolidateRequest> RequestFromJSON(const Json& j) {
  ConsolidateRequest r;
  JsonDecoder d(j);
  d.Get("task", r.task)
      .Get("lancedb_path", r.lancedb_path)
      .Get("sqlite_path", r.sqlite_path)
      .Get("llm_endpoint", r.llm_endpoint)
      .Get("llm_model", r.llm_model)
      .Get("llm_api_key", r.llm_api_key)
      .Get("llm_budget", r.llm_budget)
      .Get("epsilon", r.epsilon)
      .Get("min_points", r.min_points)
      .Get("model_dir", r.model_dir);
  // One check after the chain covers all the fields, so a partly decoded request is not returned.
  if (!d.ok()) return d.status();
  return r;
}

Json ToJSON(const SidecarResult& r) {
  Json j{{"mode", r.mode}, {"timestamp", r.timestamp}};
  // Leaving out a zero loses nothing: ResultFromJSON starts from 0 and keeps it when the key is
  // absent.
  if (r.clusters != 0) j["clusters_found"] = r.clusters;
  if (r.noise != 0) j["noise_points"] = r.noise;
  if (!r.decay_rates.empty()) j["decay_rates"] = r.decay_rates;
  // Inside the object zeros are written too, since its presence alone says that an evaluation
  // exists.
  if (r.quality) {
    j["quality"] = Json{{"score", r.quality->score},
                        {"low_info", r.quality->low_info},
                        {"total", r.quality->total},
                        {"hallucinations", r.quality->hallucinations}};
  }
  if (r.quality_score != 0) j["quality_score"] = r.quality_score;
  return j;
}

Result<SidecarResult> ResultFromJSON(const Json& j) {
  // The parse in RunWithOptions accepts any valid JSON, so an array or a bare number is turned
  // away here.
  if (!j.is_object()) return Status::Error("want an object, got " + JSONTypeName(j));
  SidecarResult r;
  JsonDecoder d(j);
  d.Get("mode", r.mode).Get("timestamp", r.timestamp).Get("quality_score", r.quality_score);
  if (!d.ok()) return d.status();
  // The table pairs each key with a pointer into `r`, so DecodeCount writes the field directly and
  // the first bad count ends the decoding.
  for (auto [key, out] : {std::pair{"clusters_found", &r.clusters}, {"noise_points", &r.noise}}) {
    if (Status s = DecodeCount(j, key, *out); !s.ok()) return s;
  }
  if (auto it = j.find("decay_rates"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Status::Error("decay_rates: want an object");
    for (const auto& [k, v] : it->items()) {
      // Integers pass as well: a rate of 1 is stored as 1.0.
      if (!v.is_number()) return Status::Error("decay_rates: want numbers");
      r.decay_rates[k] = v.get<double>();
    }
  }
  if (auto it = j.find("quality"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Status::Error("quality: want an object");
    QualityResult q;
    JsonDecoder qd(*it);
    qd.Get("score", q.score);
    if (!qd.ok()) return qd.status().Wrap("quality");
    for (auto [key, out] : {std::pair{"low_info", &q.low_info},
                            {"total", &q.total},
                            {"hallucinations", &q.hallucinations}}) {
      if (Status s = DecodeCount(*it, key, *out); !s.ok()) return s.Wrap("quality");
    }
    // Set even if the object had no keys: {} gives an evaluation of zeros, while null or a missing
    // key leaves the optional empty.
    r.quality = q;
  }
  return r;
}

EnvLookup ProcessEnv() {
  return [](const char* name) {
    // getenv returns null for an unset name, from which a std::string must not be built. Unset and
    // empty therefore look the same to callers.
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
}

std::string QuotePeerText(std::string_view text, size_t max) {
  bool cut = false;
  if (text.size() > max) {
    // text[end] is the first byte to go; a continuation byte there means the cut would split a
    // character. With max 4 and two three-byte characters, end moves from 4 to 3 and one whole
    // character stays.
    size_t end = max;
    // Back off to the start of a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  // Escaping works on code points, not bytes, because the bytes 0x80 to 0x9f also occur inside
  // ordinary UTF-8 characters. Escapes can make the result longer than `max`, which limits the
  // input.
  for (char32_t c : ToCodePoints(text)) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
      const auto u = static_cast<uint32_t>(c);
      out += c < 0x80 ? fmt::format("\\x{:02x}", u) : fmt::format("\\u{:04x}", u);
    } else {
      AppendUTF8(out, c);
    }
  }
  if (cut) out += "...";
  return out;
}

Result<SidecarResult> SidecarClient::Run(const std::string& data_dir,
                                         const std::string& sqlite_path,
                                         const std::string& mode) const {
  ConsolidateRequest r;
  r.task = mode;
  r.lancedb_path = data_dir;
  r.sqlite_path = sqlite_path;
  // A setting the lookup gives as empty is sent as an empty string, not refused here.
  r.llm_endpoint = options_.env("LLM_ENDPOINT");
  r.llm_model = options_.env("LLM_MODEL");
  r.llm_api_key = options_.env("LLM_API_KEY");
  r.model_dir = options_.env("BGE_MODEL_DIR");
  return RunWithOptions(r);
}

Result<SidecarResult> SidecarClient::RunWithOptions(const ConsolidateRequest& request) const {
  std::string path = options_.env("TAMRI_IPC_SOCKET");
  if (path.empty()) path = kDefaultIPCSocket;
  auto fd = ipc::Dial(path, ipc::After(options_.connect_timeout));
  if (!fd.ok()) {
    return Status::Error("connect to " + path + ": " + DialCause(fd.message(), path) +
                         " (is tamri-consolidate running?)");
  }
  // Started after the dial, so connecting does not use it up. It is one fixed point in time shared
  // by the writes and reads below; a call can last about connect_timeout plus deadline.
  const ipc::Deadline deadline = ipc::After(options_.deadline);

  const std::string body = EncodeJSON(ToJSON(request));
  // Checked before the length goes out, so an oversized request leaves no partial frame with the
  // peer.
  if (body.size() > options_.max_frame) {
    return Status::Error("marshal request: " + std::to_string(body.size()) +
                         " bytes exceed the frame limit");
  }
  // Big-endian by explicit shifts, whatever the host's byte order: 300 bytes go out as 00 00 01
  // 2c.
  const uint32_t n = static_cast<uint32_t>(body.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  if (Status s = ipc::WriteAll(fd->get(), std::string_view(len, 4), deadline); !s.ok()) {
    return Status::Error("write length: " + Cause(s));
  }
  if (Status s = ipc::WriteAll(fd->get(), body, deadline); !s.ok()) {
    return Status::Error("write body: " + Cause(s));
  }

  // Unsigned, so that a byte of 0x80 or more is not sign-extended when widened: 00 00 01 2c gives
  // 256 + 44 = 300.
  unsigned char rlen[4];
  if (Status s = ipc::ReadExact(fd->get(), reinterpret_cast<char*>(rlen), 4, deadline); !s.ok()) {
    return Status::Error("read response length: " + Cause(s));
  }
  const size_t want =
      (size_t{rlen[0]} << 24) | (size_t{rlen[1]} << 16) | (size_t{rlen[2]} << 8) | size_t{rlen[3]};
  // Must come before the buffer is allocated, as the peer's four bytes can announce almost 4 GiB.
  if (want > options_.max_frame) {
    return Status::Error("read response length: " + std::to_string(want) +
                         " bytes exceed the limit of " + std::to_string(options_.max_frame));
  }
  std::string reply(want, '\0');
  size_t got = 0;
  // ReadUpTo adds no "read: " prefix, so Cause is not needed. A length of 0 reads nothing and
  // fails at the parse below.
  if (Status s = ReadUpTo(fd->get(), reply.data(), want, got, deadline); !s.ok()) {
    return Status::Error("read response body: " + s.message());
  }
  if (got < want) {
    return Status::Error("truncated response: got " + std::to_string(got) + ", expected " +
                         std::to_string(want));
  }

  // The false turns exceptions off; bad input yields a discarded value instead.
  Json resp = Json::parse(reply, nullptr, false);
  if (resp.is_discarded() || !resp.is_object()) {
    return Status::Error(std::string("unmarshal response: ") +
                         (resp.is_discarded() ? "invalid JSON" : "want an object") +
                         ", body: " + QuotePeerText(reply));
  }
  std::string status, report, step, detail;
  JsonDecoder d(resp);
  d.Get("status", status)
      .Get("report_json", report)
      .Get("failure_step", step)
      .Get("error_detail", detail);
  if (!d.ok()) {
    return Status::Error("unmarshal response: " + d.status().message() +
                         ", body: " + QuotePeerText(reply));
  }
  // Anything but "ok" is a failure, a missing status included. The tighter limit of 64 bytes keeps
  // status and step from crowding out the detail.
  if (status != "ok") {
    return Status::Error("consolidate " + QuotePeerText(status, 64) +
                         ": step=" + QuotePeerText(step, 64) + ", " + QuotePeerText(detail));
  }
  // The report is JSON text inside a JSON string, so it needs its own parse; an envelope that
  // decoded well can still carry a broken report.
  Json rj = Json::parse(report, nullptr, false);
  if (rj.is_discarded()) return Status::Error("unmarshal report: invalid JSON");
  auto result = ResultFromJSON(rj);
  if (!result.ok()) return Status::Error("unmarshal report: " + result.message());
  return result;
}

}  // namespace tamri::consolidation
