// The host's message handling without a device: Base64, log rendering,
// framing and dispatch against a scripted signer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "dispatch.h"
#include "framing.h"
#include "host_error.h"
#include "log.h"
#include "loop.h"
#include "render.h"
#include "traffic_log.h"

namespace hexra::host {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto &[plain, encoded] : cases) EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
  // 100 bytes make 136 characters, longer than the 64 or 76 at which many encoders break the line.
  EXPECT_EQ(base64_encode(Bytes(100, 0xFF)).find('\n'), std::string::npos);
}

TEST(Base64, DecodesLenientlyButRefusesBadPadding) {
  // No value in out means that the input must be refused, which differs from an empty result: ""
  // decodes to nothing and is accepted.
  struct Case {
    const char *in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy\r\n", "foobar"},  // line breaks are skipped
      {"Zm 9v*Ym#Fy", "foobar"},     // so is anything outside the alphabet
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zm8", std::nullopt},   // missing padding
      {"Zg=", std::nullopt},   // short padding
      {"Z", std::nullopt},     // one data character too many
      {"Zm=9", std::nullopt},  // padding inside a group
      {"Zg==Zm8=", "f"},       // a complete padding ends the input
      {"", ""},
  };
  for (const auto &c : cases) {
    const auto got = base64_decode(c.in);
    if (!c.out) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.out) << c.in;
    }
  }
}

TEST(Render, ObjectsReadLikeLiterals) {
  // The expected text follows the order of the input, so the check also covers that members keep
  // the order they came in.
  const Json v = Json::parse(
      R"({"op":"login","n":3,"ok":true,"no":false,"x":null,"a":[1,"b"],"o":{"k":"v"}})");
  EXPECT_EQ(render(v),
            "{'op': 'login', 'n': 3, 'ok': True, 'no': False, 'x': None, 'a': [1, 'b'], "
            "'o': {'k': 'v'}}");
  EXPECT_EQ(quote_literal("a\nb\\c\x01"), "'a\\nb\\\\c\\x01'");
  // Single quotes are the normal choice. A text with a single quote in it gets double quotes, and
  // a text with both kinds goes back to single quotes with the inner one escaped.
  EXPECT_EQ(quote_literal("it's"), "\"it's\"");
  EXPECT_EQ(quote_literal("say \"it's\""), "'say \"it\\'s\"'");
}

TEST(Render, PinIsRedactedWhateverItIsAndWhereverItIs) {
  // The PIN is a string, an empty string and a number in turn. The empty one is redacted as well,
  // so the line does not tell that it was empty.
  for (const char *req : {R"({"op":"login","pin":"123456"})", R"({"op":"login","pin":""})",
                          R"({"op":"login","pin":1234})"}) {
    const std::string line = render(Json::parse(req));
    EXPECT_NE(line.find("'pin': '<redacted>'"), std::string::npos) << line;
    EXPECT_EQ(line.find("123456"), std::string::npos);
    EXPECT_EQ(line.find("1234"), std::string::npos);
  }
  EXPECT_EQ(render(Json::parse(R"({"op":"probe"})")), "{'op': 'probe'}");
  // Inside arrays and objects, and a PIN that is itself a container.
  EXPECT_EQ(render(Json::parse(R"([{"op":"login","pin":"s3cr3t"}])")),
            "[{'op': 'login', 'pin': '<redacted>'}]");
  EXPECT_EQ(render(Json::parse(R"({"a":{"b":[{"pin":["s3cr3t"]}]},"pin":{"x":"s3cr3t"}})")),
            "{'a': {'b': [{'pin': '<redacted>'}]}, 'pin': '<redacted>'}");
  EXPECT_EQ(render(Json::parse(R"(["pin","s3cr3t"])")),
            "['pin', 's3cr3t']");  // only members are PINs
}

TEST(Render, AnyDepthRendersWithoutRecursion) {
  // 200,000 brackets are opened and closed around an empty object. The body is read through
  // parse_body, so reading is put to the same test as rendering.
  constexpr int kDepth = 200'000;  // far past what a thread's stack would hold recursively
  const std::string body =
      R"({"op":"probe","x":)" + std::string(kDepth, '[') + "{}" + std::string(kDepth, ']') + "}";
  const auto parsed =
      parse_body({reinterpret_cast<const std::uint8_t *>(body.data()), body.size()});
  ASSERT_TRUE(std::holds_alternative<Json>(parsed));
  const std::string line = render(std::get<Json>(parsed));
  EXPECT_EQ(line, "{'op': 'probe', 'x': " + std::string(kDepth, '[') + "{}" +
                      std::string(kDepth, ']') + "}");
  // Empty containers and neighbouring values check where commas and brackets go, which the single
  // deep chain above cannot show.
  EXPECT_EQ(render(Json::array({Json::array(), Json::object(), 1, 2.5, "s", nullptr})),
            "[[], {}, 1, 2.5, 's', None]");
}

TEST(Render, LongTopLevelStringsAreShortenedFrom201Characters) {
  const std::string s200(200, 'A');
  // Five characters and 196 more make 201, the first length that is shortened. The line feed near
  // the start checks that the excerpt is escaped.
  std::string s201 = "line\n" + std::string(196, 'B');
  Json reply = Json::object();
  reply["ok"] = true;
  reply["keep"] = s200;
  reply["cut"] = s201;
  reply["nested"] = Json::object({{"deep", std::string(300, 'C')}});
  const Json logged = truncate_long(reply);
  EXPECT_EQ(logged["keep"], s200);
  // The excerpt holds the first 40 characters, here the 5 of the first line and 35 of the B's. The
  // escape for the line feed does not count towards the 40.
  EXPECT_EQ(logged["cut"], "<201 chars, starts 'line\\n" + std::string(35, 'B') + "'...>");
  // Just the direct members of the object are shortened; 300 characters one level down stay whole.
  EXPECT_EQ(logged["nested"]["deep"].get<std::string>().size(), 300u);
  EXPECT_EQ(reply["cut"], s201);  // the reply itself is untouched
  // Characters, not bytes: 201 two-byte characters are shortened, 200 are not.
  std::string wide200, wide201;
  // Two bytes that make one character, so 200 of them take 400 bytes. A limit counted in bytes
  // would shorten this text wrongly.
  for (int i = 0; i < 200; ++i) wide200 += "\xc3\xa9";
  wide201 = wide200 + "\xc3\xa9";
  EXPECT_EQ(truncate_long(Json{{"v", wide200}})["v"], wide200);
  EXPECT_EQ(truncate_long(Json{{"v", wide201}})["v"].get<std::string>().rfind("<201 chars", 0), 0u);
  // The reply's log line shortens the same way without copying the reply.
  EXPECT_EQ(render_shortened(reply), render(truncate_long(reply)));
  // An array at the top has no members, so its long string is rendered in full.
  EXPECT_EQ(render_shortened(Json::array({s201})), render(Json::array({s201})));
}

TEST(LogLine, EveryLineBreakingCharacterIsEscaped) {
  // The table covers ASCII controls, DEL, the two-byte controls after it and the Unicode line and
  // paragraph separators. Backslashes are not doubled, so a typed \n and an escaped line feed look
  // the same in the log. A lone lead byte at the end passes through as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, 'quoted' \\ kept", "plain text, 'quoted' \\ kept"},
      {"x\n[sign] hard failure", "x\\n[sign] hard failure"},
      {"a\rb\tc\x1b[2J\x7f", "a\\rb\\tc\\x1b[2J\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"nel\xc2\x85 csi\xc2\x9b", "nel\\x85 csi\\x9b"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"\xc3\xa9\xe2\x80\xa6 \xc2\xa0", "\xc3\xa9\xe2\x80\xa6 \xc2\xa0"},  // other text stays
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(one_line(in), out);

  char *buf = nullptr;
  std::size_t size = 0;
  // The stream sets buf and size when it is flushed or closed, so they are read after fclose. The
  // buffer then belongs to the test and is released with free.
  std::FILE *sink = open_memstream(&buf, &size);
  Log log(sink);
  log.line("one\ntwo\r\nthree");
  log.line("four");
  std::fclose(sink);
  // Breaks inside a line are escaped, and line() ends its text with one real line feed, so two
  // calls make two lines.
  EXPECT_EQ(std::string(buf, size), "one\\ntwo\\r\\nthree\nfour\n");
  std::free(buf);
}

TEST(LogLine, TimingLineShowsTheOpAsReceivedOrNone) {
  EXPECT_EQ(timing_line(Json::parse(R"({"op":"sign"})"), 0.0123), "[timing] op=sign took 0.012s");
  // A missing op and an op of null both read None. An op that is an object is rendered like other
  // values, with its PIN redacted.
  EXPECT_EQ(timing_line(Json::parse(R"({"pin":"1"})"), 0), "[timing] op=None took 0.000s");
  EXPECT_EQ(timing_line(Json::parse(R"({"op":null})"), 0), "[timing] op=None took 0.000s");
  EXPECT_EQ(timing_line(Json::parse(R"({"op":{"pin":"s3cr3t"}})"), 0),
            "[timing] op={'pin': '<redacted>'} took 0.000s");
  // Three decimals, rounded and not cut: 12.3456 becomes 12.346, while 0.0004 falls to 0.000.
  EXPECT_EQ(seconds_3(12.3456), "12.346");
  EXPECT_EQ(seconds_3(0.0004), "0.000");
  EXPECT_EQ(seconds_3(45.0), "45.000");
}

TEST(Framing, BodiesMustBeStrictUtf8Json) {
  // Reduces a result to one word, "bad" for a refused body or else the JSON type, so that cases
  // can be compared as strings. Arrays and null are accepted at this stage; run_loop's callers see
  // them refused later.
  auto kind = [](std::string_view body) {
    const auto r = parse_body({reinterpret_cast<const std::uint8_t *>(body.data()), body.size()});
    if (std::holds_alternative<BadMessage>(r)) return std::string("bad");
    return std::string(std::get<Json>(r).type_name());
  };
  EXPECT_EQ(kind(R"({"op":"probe"})"), std::string("object"));
  EXPECT_EQ(kind("[1,2]"), std::string("array"));
  EXPECT_EQ(kind("null"), std::string("null"));
  EXPECT_EQ(kind(""), "bad");
  EXPECT_EQ(kind(R"({"op":"pro)"), "bad");
  EXPECT_EQ(kind("{\"op\":\"\xff\"}"), "bad");
  EXPECT_EQ(kind("{\"op\":\"\xc0\xaf\"}"), "bad");      // overlong
  EXPECT_EQ(kind("{\"op\":\"\xed\xa0\x80\"}"), "bad");  // surrogate
  EXPECT_EQ(kind("{\"op\":\"\xc3\xa9\"}"), std::string("object"));
}

std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out + std::string(body);
}

// Messages written together are read apart, whatever ends the input: whole
// messages, a body cut short, a length cut short.
TEST(Framing, MessagesWrittenTogetherAreReadOneByOne) {
  // The words "cut" and "end" stand for the two results that carry no JSON. They cannot be mixed
  // up with a message, as neither is valid JSON.
  struct Case {
    std::string input;
    std::vector<std::string> expected;  // each message's JSON, "cut" or "end"
  };
  // framed("[1,2]") has 9 bytes; the first 7 are the length and 3 of the 5 body bytes, which gives
  // "cut". Two bytes of a length give a plain "end" instead. That string is built with its size,
  // because it contains a zero byte.
  const Case cases[] = {
      {framed(R"({"op":"probe"})") + framed("[1]"), {R"({"op":"probe"})", "[1]", "end"}},
      {framed("true") + framed("[1,2]").substr(0, 7), {"true", "cut"}},
      {framed("null") + std::string("\x05\x00", 2), {"null", "end"}},
      {"", {"end"}},
  };
  for (const auto &c : cases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The whole input goes in before anything is read, which works because it is small enough for
    // the pipe to hold.
    ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Without this the reader would wait for more bytes where the cases expect the end of input.
    close(p[1]);
    MessageReader reader(p[0]);
    for (const std::string &want : c.expected) {
      const ReadResult got = reader.next();
      if (want == "end") {
        EXPECT_TRUE(std::holds_alternative<EndOfInput>(got));
      } else if (want == "cut") {
        ASSERT_TRUE(std::holds_alternative<BadMessage>(got));
        EXPECT_EQ(std::get<BadMessage>(got).what, "message is cut short by the end of input");
      } else {
        ASSERT_TRUE(std::holds_alternative<Json>(got)) << want;
        EXPECT_EQ(std::get<Json>(got).dump(), want);
      }
    }
    close(p[0]);
  }
}

// The reply's text equals nlohmann's compact dump, whether written directly
// or by the library (quotes, backslashes, controls, non-ASCII, numbers, nesting).
TEST(Framing, MessageTextIsTheCompactDump) {
  // Besides plain replies, the list has texts that need escapes, nested values, and messages that
  // are not objects at all.
  const Json cases[] = {
      Json::parse(R"({"ok":true,"signature_base64":"AAE=","evidence_base64":"/+8="})"),
      Json::parse(R"({"ok":false,"error":"PIN_INVALID"})"),
      Json::parse(R"({"ok":true,"device_present":false,"x":null})"),
      Json::parse(R"({})"),
      Json::parse(R"({"q":"a\"b","b":"c\\d","n":"l\ni","u":"\u00e9\u2028","d":"\u007f"})"),
      Json::parse(R"({"ok":true,"n":1,"f":0.5,"a":[1,"x"],"o":{"k":"v"}})"),
      Json::parse(R"([true,"x"])"),
      Json("text"),
  };
  for (const Json &message : cases) {
    EXPECT_EQ(message_text(message),
              message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // The default dump throws on bytes that are not UTF-8. The replace handler puts U+FFFD in their
  // place, and message_text has to give the same text.
  Json bad = Json::object();
  bad["s"] = std::string("\xff\xfe");  // not UTF-8: replaced, as before
  EXPECT_EQ(message_text(bad),
            bad.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A signer that records calls and returns fixed results.
class FakeSigner : public Signer {
 public:
  bool probe() override {
    ++probes;
    return present;
  }
  LoginResult login(const std::optional<std::string> &pin) override {
    last_pin = pin;
    ++logins;
    return login_result;
  }
  Signature sign(const Bytes &digest) override {
    last_digest = digest;
    // sign fills its signature with 0x51 and sign_with_presence with 0x52, so a reply shows which
    // of the two was called. The evidence bytes 45 56 appear in Base64 as RVY=.
    return {Bytes(64, 0x51), Bytes{0x45, 0x56}};
  }
  Signature sign_with_presence(const Bytes &digest) override {
    last_digest = digest;
    ++presence;
    return {Bytes(64, 0x52), Bytes{0x01}};
  }
  void close() noexcept override {}
  void release() noexcept override { ++releases; }

  bool present = true;
  int probes = 0, logins = 0, presence = 0;
  // Atomic because the loop's thread raises it in release() while the test's thread is polling it.
  std::atomic<int> releases{0};
  std::optional<std::string> last_pin;
  Bytes last_digest;
  // The field without a value leaves no trace in the login reply, which goes from the public key
  // straight to ask_cert_base64. The bytes 1, 2, 3 appear there as AQID.
  LoginResult login_result{Bytes(65, 0x04), std::nullopt, Bytes{1, 2, 3},
                           std::string("did:tevaro:00")};
};

// Turns the error into its code so that a table can compare it. A request that succeeds gives "no
// error", which matches none of the codes, and other exceptions pass through and fail the test.
std::string error_of(Signer &s, const char *request) {
  try {
    handle_request(s, Json::parse(request));
  } catch (const HostError &e) {
    return e.code();
  }
  return "no error";
}

TEST(Dispatch, RepliesKeepTheirKeyOrder) {
  FakeSigner s;
  // Comparing the dumped text, not the parsed value, is what checks the order of the keys.
  EXPECT_EQ(handle_request(s, Json::parse(R"({"op":"probe"})")).dump(),
            R"({"ok":true,"device_present":true})");
  EXPECT_EQ(handle_request(s, Json::parse(R"({"op":"login","pin":"1234"})")).dump(),
            R"({"ok":true,"public_key_raw_base64":")" + base64_encode(Bytes(65, 0x04)) +
                R"(","ask_cert_base64":"AQID","bound_did":"did:tevaro:00"})");
  EXPECT_EQ(s.last_pin, "1234");
  const std::string digest = base64_encode(Bytes(32, 0xD1));
  const Json r =
      handle_request(s, Json::parse(R"({"op":"sign","digest_sha256_base64":")" + digest + "\"}"));
  EXPECT_EQ(r.dump(), R"({"ok":true,"signature_base64":")" + base64_encode(Bytes(64, 0x51)) +
                          R"(","evidence_base64":"RVY="})");
  EXPECT_EQ(s.last_digest, Bytes(32, 0xD1));
  handle_request(
      s, Json::parse(R"({"op":"sign_with_presence","digest_sha256_base64":")" + digest + "\"}"));
  // The counter goes up in sign_with_presence alone, so the request did not end up in plain sign.
  EXPECT_EQ(s.presence, 1);
}

TEST(Dispatch, RequestErrorsNeverReachTheSigner) {
  FakeSigner s;
  // One byte less and one byte more than the 32 of a SHA-256 digest.
  const std::string d31 = base64_encode(Bytes(31, 1)), d33 = base64_encode(Bytes(33, 1));
  // Names of operations are matched with their case. An empty, null, false or zero PIN, or an
  // empty container, counts as no PIN. "AAA" fails as Base64 for lack of padding, while the two
  // digests of the wrong length decode well and fail on their size.
  const std::pair<std::string, const char *> cases[] = {
      {R"({"pin":"1"})", "UNKNOWN_OP"},
      {R"({"op":"PROBE"})", "UNKNOWN_OP"},
      {R"({"op":7})", "UNKNOWN_OP"},
      {R"({"op":"login"})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":""})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":null})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":false})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":0})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":[]})", "PIN_REQUIRED"},
      {R"({"op":"login","pin":{}})", "PIN_REQUIRED"},
      {R"({"op":"sign"})", "INVALID_REQUEST"},
      {R"({"op":"sign","digest_sha256_base64":""})", "INVALID_REQUEST"},
      {R"({"op":"sign","digest_sha256_base64":null})", "INVALID_REQUEST"},
      {R"({"op":"sign","digest_sha256_base64":12})", "INVALID_REQUEST"},
      {R"({"op":"sign","digest_sha256_base64":"AAA"})", "INVALID_REQUEST"},
      {R"({"op":"sign","digest_sha256_base64":")" + d31 + "\"}", "INVALID_REQUEST"},
      {R"({"op":"sign_with_presence","digest_sha256_base64":")" + d33 + "\"}", "INVALID_REQUEST"},
  };
  for (const auto &[req, code] : cases) EXPECT_EQ(error_of(s, req.c_str()), code) << req;
  // The signer started out unused, so no logins and an empty digest mean that the refusals came
  // before any login or signature.
  EXPECT_EQ(s.logins, 0);
  EXPECT_TRUE(s.last_digest.empty());
}

TEST(Dispatch, DigestWithLineBreaksDecodes) {
  FakeSigner s;
  std::string d = base64_encode(Bytes(32, 0x7A));
  // 32 bytes encode to 44 characters, and position 20 falls between two groups of four.
  d.insert(20, "\n");
  handle_request(s, Json{{"op", "sign"}, {"digest_sha256_base64", d}});
  EXPECT_EQ(s.last_digest, Bytes(32, 0x7A));
}

TEST(Dispatch, PinThatIsNotTextReachesTheSignerAsAbsent) {
  FakeSigner s;
  // Unlike the 0 in the table above, 1234 passes the check for a missing PIN. It is not text,
  // however, so the signer is called without a value.
  handle_request(s, Json::parse(R"({"op":"login","pin":1234})"));
  EXPECT_EQ(s.logins, 1);
  EXPECT_FALSE(s.last_pin.has_value());
}

// The loop lets the device go once no request came for its release time, and
// not between requests that are already waiting.
TEST(Loop, ReleasesTheDeviceOnlyWhenIdle) {
  using namespace std::chrono_literals;
  FakeSigner s;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::FILE *sink = std::tmpfile();
  ASSERT_NE(sink, nullptr);
  Log log(sink);
  int status = -1;
  // run_loop returns when its input ends, so it needs a thread of its own. The last argument is
  // the idle time before a release, kept short here, and status may be read once the thread has
  // been joined.
  std::thread loop([&] { status = run_loop(s, in[0], out[1], log, 50ms); });
  const auto request = [](const std::string &json) {
    const auto n = static_cast<std::uint32_t>(json.size());
    std::string framed(4, '\0');
    std::memcpy(framed.data(), &n, 4);
    return framed + json;
  };
  // Blocks until count replies have arrived, taking the 4-byte length and then the body. An ASSERT
  // in a lambda leaves just the lambda, so the test itself goes on after a failure.
  const auto read_replies = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::uint32_t n = 0;
      ASSERT_EQ(read(out[0], &n, 4), 4);
      std::string body(n, '\0');
      ASSERT_EQ(read(out[0], body.data(), n), static_cast<ssize_t>(n));
    }
  };
  // Polls for up to 10 seconds, so a slow machine does not fail the test, and returns the count it
  // saw. A release too many then shows up in the comparison as well as a missing one.
  const auto wait_for_releases = [&](int count) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (s.releases < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(5ms);
    }
    return s.releases.load();
  };

  EXPECT_EQ(wait_for_releases(1), 1) << "idle from the start";
  // Joined into one write so that the second and third requests are already waiting while the
  // first is handled.
  const std::string burst =
      request(R"({"op":"probe"})") + request(R"({"op":"probe"})") + request(R"({"op":"probe"})");
  ASSERT_EQ(write(in[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  read_replies(3);
  EXPECT_EQ(s.probes, 3);
  EXPECT_EQ(wait_for_releases(2), 2) << "one release after the burst, none inside it";
  // A request after a release must be answered as before: letting the device go does not end the
  // loop.
  const std::string one = request(R"({"op":"probe"})");
  ASSERT_EQ(write(in[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  read_replies(1);
  // Closing the write end is what makes run_loop return. It has to come before the join, which
  // would otherwise never finish.
  close(in[1]);
  loop.join();
  EXPECT_EQ(status, 0);
  // Three probes from the burst and one after the release.
  EXPECT_EQ(s.probes, 4);
  close(in[0]);
  close(out[0]);
  close(out[1]);
  std::fclose(sink);
}

}  // namespace
}  // namespace hexra::host
