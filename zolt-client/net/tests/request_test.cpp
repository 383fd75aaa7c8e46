/*
 * Runs the signed-request functions, HttpClient and the call wrappers against a local server that
 * answers with prepared replies, then inspects the requests that server recorded. Most tests build
 * a Client with client_for, make calls, and compare errors as text and requests by their position.
 * Where a handler picks its reply with a `next` index, the calls must be made one at a time and in
 * the order of the list. The URL rules and the success range are checked without a server.
 */
#include "zolt_client/net/request.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../../tests/support/loopback_server.hpp"
#include "crypto/crypto.hpp"
#include "zolt_client/net/calls.hpp"
#include "zolt_proto/encoding.hpp"

namespace zolt_client::net {
namespace {

using testing::CannedReply;
using testing::LoopbackServer;
using testing::SeenRequest;

// The body cap and the overall time limit are parameters because the failure tests shrink or
// stretch them; the other options stay the same for each caller.
HttpClient test_http(std::size_t max_body = kApiMaxBody,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpOptions o;
  o.timeout = timeout;
  o.connect_timeout = std::chrono::seconds(5);
  o.user_agent = "ZOLT/test";
  o.max_body = max_body;
  return *HttpClient::create(o);
}

// The default argument is evaluated anew for each call, so every Client gets an HttpClient of its
// own to take over. The signing key is built from fixed bytes, which gives the same key on each
// run.
Client client_for(const LoopbackServer& server, HttpClient http = test_http()) {
  return Client(server.base(), "alice@home.test/laptop", std::move(http),
                *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 9)));
}

// Rebuilds the signed text from what the server received, not from what the client meant to send.
// A method, target, time, nonce or body that changed between signing and the wire therefore makes
// this false.
bool signature_verifies(const Client& client, const SeenRequest& r) {
  auto sig = zolt_proto::b64_decode(r.header("x-zolt-sig"));
  if (!sig) return false;
  // std::stoull throws when the header does not begin with a number, so a missing or garbled time
  // fails the test by exception instead of returning false.
  std::string text = zolt_proto::canonical_request(r.header("x-zolt-device"), r.method, r.target,
                                                   std::stoull(r.header("x-zolt-time")),
                                                   r.header("x-zolt-nonce"), crypto::view(r.body));
  return crypto::ed25519_verify(client.key().public_key(), crypto::view(text), *sig);
}

// Keeps the wire order and drops headers outside the signed scheme, such as the user agent, so
// callers can compare the exact sequence.
std::vector<std::string> names(const SeenRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k.starts_with("x-zolt-") || k == "content-type") out.push_back(k);
  return out;
}

TEST(SignedRequest, HeadersSignatureAndBodyOnTheWire) {
  LoopbackServer server([](const SeenRequest&) { return CannedReply{200, "{}"}; });
  Client client = client_for(server);
  std::string body = R"({"a":1})";
  // The method is given in lower case and expected as "POST" on the wire. The signature is checked
  // against the received form, so the change of case has to happen before signing. The query's
  // `%20` must likewise arrive unaltered.
  ASSERT_TRUE(signed_request<nlohmann::json>(client, "post", "/v1/x?wait=5&q=a%20b", crypto::to_bytes(body)));
  ASSERT_TRUE(signed_request<nlohmann::json>(client, "GET", "/v1/x"));
  ASSERT_TRUE(signed_request<nlohmann::json>(client, "POST", "/v1/x", crypto::Bytes{}));
  // The extra header is expected after the four signing headers and before the content type. It is
  // not among the inputs to canonical_request, so the signature does not cover it.
  auto raw =
      signed_raw(client, "PUT", "/v1/raw", crypto::to_bytes("bytes"), {{"x-zolt-recovery-sig", "abc"}});
  ASSERT_TRUE(raw);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/x?wait=5&q=a%20b");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(names(seen[0]), (std::vector<std::string>{"x-zolt-device", "x-zolt-time", "x-zolt-nonce",
                                                      "x-zolt-sig", "content-type"}));
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-zolt-device"), "alice@home.test/laptop");
  EXPECT_EQ(seen[0].header("x-zolt-nonce").size(), 32u);
  EXPECT_TRUE(seen[0].header("user-agent") == "ZOLT/test");
  for (const auto& r : seen) EXPECT_TRUE(signature_verifies(client, r)) << r.target;
  // These two requests go to the same path without a body, yet each needs a nonce of its own.
  EXPECT_NE(seen[1].header("x-zolt-nonce"), seen[2].header("x-zolt-nonce"));
  // No body and an empty body are the same thing: no content type, nothing sent.
  for (int i : {1, 2}) {
    // Four names are the device, time, nonce and signature headers, which leaves no room for a
    // content type.
    EXPECT_EQ(names(seen[i]).size(), 4u) << i;
    EXPECT_TRUE(seen[i].body.empty());
  }
  EXPECT_EQ(names(seen[3]), (std::vector<std::string>{"x-zolt-device", "x-zolt-time", "x-zolt-nonce",
                                                      "x-zolt-sig", "x-zolt-recovery-sig", "content-type"}));
  EXPECT_EQ(seen[3].header("content-type"), "application/octet-stream");
}

TEST(SignedRequest, StatusAndBodyMapping) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // A 2xx status is only half of success: the whole body must also parse, so 204 with an empty
  // body fails here. For other statuses the text comes from the object's `error` key. A string is
  // used bare, another value is written compactly with sorted keys, and a body without that key
  // gives empty text. 404 and 409 have fixed wording and ignore what the server said.
  const std::vector<Case> cases = {
      {200, "{}", "ok"},
      {201, " {\"x\":1} \n", "ok"},
      {299, "[]", "ok"},
      {204, "", "protocol: bad response: error decoding response body"},
      {200, "{} x", "protocol: bad response: error decoding response body"},
      {200, "<html>", "protocol: bad response: error decoding response body"},
      {300, "{}", "server error 300: "},
      {401, R"({"error":"bad \"sig\""})", "not authorized: bad \"sig\""},
      {401, "not json", "not authorized: "},
      {403, R"({"error":{"z":1,"a":[true]}})", R"(server error 403: {"a":[true],"z":1})"},
      {403, R"({"error":null})", "server error 403: null"},
      {500, "oops", "server error 500: "},
      {400, R"("just a string")", "server error 400: "},
      {404, R"({"error":"gone"})", "not found"},
      {409, R"({"error":"epoch"})", "conflict: another change reached the server first; try again"},
      {429, R"({"error":"slow down"})", "server error 429: slow down"},
      {503, "", "server error 503: "},
      {507, R"({"error":"full"})", "server error 507: full"},
      {302, "", "server error 302: "},
  };
  // The handler captures this and `cases` by reference, so both are declared before the server and
  // outlive it. One request per row keeps the index in step with the loop below.
  std::size_t next = 0;
  LoopbackServer server([&](const SeenRequest&) {
    const Case& c = cases[next++];
    CannedReply r{c.status, c.body};
    if (c.status == 302) r.headers = {{"Location", "/elsewhere"}};
    return r;
  });
  Client client = client_for(server);
  for (const auto& c : cases) {
    auto r = signed_json<nlohmann::json>(client, "/v1/q");
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.result) << c.status << " " << c.body;
    // Both 429 and 507 appear as plain server errors in the text, but only 429 may be tried again.
    if (c.status == 429) {
      EXPECT_TRUE(r.error().is_retryable());
    }
    if (c.status == 507) {
      EXPECT_FALSE(r.error().is_retryable());
    }
  }
  // The 302 row carries a Location header, so following it would add a request and break this
  // count.
  EXPECT_EQ(server.requests().size(), cases.size()) << "redirects are not followed";
}

TEST(SignedRequest, SuccessRange) {
  for (std::uint16_t s : {200, 201, 204, 299}) EXPECT_TRUE(is_success(s)) << s;
  // 199 and 300 are the direct neighbours of the accepted range; 0 and 65535 are the ends of the
  // 16-bit type.
  for (std::uint16_t s : {0, 100, 199, 300, 404, 65535}) EXPECT_FALSE(is_success(s)) << s;
}

TEST(SignedRequest, TransportFailures) {
  {
    // A reply larger than the cap is not read into memory.
    LoopbackServer server([](const SeenRequest&) {
      // The body is valid JSON, two brackets around 4096 spaces, so of its 4098 bytes only the
      // 1024-byte cap can make the call fail.
      return CannedReply{200, "[" + std::string(4096, ' ') + "]"};
    });
    auto r = signed_json<nlohmann::json>(client_for(server, test_http(1024)), "/v1/big");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "protocol: bad response: request or response body error");
  }
  {
    LoopbackServer server([](const SeenRequest&) { return CannedReply{.cut = true}; });
    auto r = signed_json<nlohmann::json>(client_for(server), "/v1/cut");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Network);
    EXPECT_TRUE(r.error().is_retryable());
  }
  {
    // The reply waits 700 ms against a limit of 200 ms. The connect timeout is 5 seconds, so it is
    // the overall limit that ends this call.
    LoopbackServer server(
        [](const SeenRequest&) { return CannedReply{.delay = std::chrono::milliseconds(700)}; });
    auto r = signed_json<nlohmann::json>(
        client_for(server, test_http(kApiMaxBody, std::chrono::milliseconds(200))), "/v1/slow");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Network);
  }
  {
    // Nothing listens there any more; the error names no URL.
    std::string base;
    {
      // The temporary server is destroyed at the end of this statement, leaving an address that
      // was in use a moment ago.
      base = LoopbackServer([](const SeenRequest&) { return CannedReply{}; }).base();
    }
    Client client(base, "alice@home.test/laptop", test_http(),
                  *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 9)));
    auto r = signed_json<nlohmann::json>(client, "/v1/secret?token=abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Network);
    EXPECT_EQ(r.error().text().find("token=abc"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().text().find(base + "/v1"), std::string::npos) << r.error();
  }
  {
    // Building the Client with this address succeeds; the refusal appears when a request is sent,
    // and it counts as a network error.
    Client client("http://example.org", "alice@home.test/laptop", test_http(),
                  *zolt_proto::signing_key_from_bytes(crypto::Bytes(32, 9)));
    auto r = signed_json<nlohmann::json>(client, "/v1/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Network) << "plain http only to loopback";
  }
}

TEST(HttpTransfer, AStopRequestEndsTheRequestAndNothingElseDoes) {
  // The server holds the request until the test lets it go; the client's own limit is far away,
  // so the only way out is the stop token.
  std::promise<void> arrived, release;
  // A shared future lets more than one handler call wait on the same release. Once it is set,
  // later requests pass straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> seen{0};
  LoopbackServer server([&](const SeenRequest&) {
    // Only the first request may fulfil the promise, since a second set_value would throw, and the
    // last case below does send another request.
    if (seen++ == 0) arrived.set_value();
    released.wait();
    return CannedReply{200, "{}"};
  });
  const HttpClient http = test_http(kApiMaxBody, std::chrono::minutes(5));
  auto send = [&](std::stop_token stop) {
    HttpRequest request;
    request.url = server.base() + "/v1/inbox?wait=55";
    request.stop = std::move(stop);
    return http.send(request);
  };
  {
    std::stop_source stop;
    std::expected<HttpReply, Error> r;
    // send blocks until the request ends, so it runs on a thread of its own while this one
    // triggers the stop.
    std::thread waiting([&] { r = send(stop.get_token()); });
    // Waiting for the request to arrive makes sure the stop hits a transfer under way. Without it
    // the stop could come first and repeat the next case.
    arrived.get_future().wait();
    stop.request_stop();
    // The join comes before `r` is read, because the other thread writes it. The server is
    // released only afterwards, so a reply cannot be what ended the request.
    waiting.join();
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Network);
    EXPECT_EQ(r.error().to_string(), Error::network("request cancelled").to_string());
  }
  {
    // Stopped before it starts: nothing reaches the server.
    std::stop_source stop;
    stop.request_stop();
    auto r = send(stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), Error::network("request cancelled").to_string());
    // The single request counted here is the one from the block above.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    // A stop token that is never used changes nothing.
    std::stop_source stop;
    auto r = send(stop.get_token());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, crypto::to_bytes("{}"));
  }
}

TEST(Urls, LoopbackOnlyForPlainHttp) {
  for (const char* ok :
       {"https://example.org/x", "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]:9/x"})
    EXPECT_TRUE(allowed_url(ok)) << ok;
  for (const char* bad : {"http://example.org/", "http://127.0.0.1.evil.org/", "http://localhost@evil.org/",
                          "ftp://127.0.0.1/", "file:///etc/passwd", "http://127.0.0.2/"})
    EXPECT_FALSE(allowed_url(bad)) << bad;
  EXPECT_EQ(path_segment("bob@home.test"), "bob@home.test");
  // Slash, question mark and hash are escaped so that the value stays one path segment. The dots
  // can remain because they are no longer a segment by themselves; the next line covers the case
  // where they are.
  EXPECT_EQ(path_segment("a/../b?c#d"), "a%2F..%2Fb%3Fc%23d");
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  EXPECT_EQ(percent_encode("a+b/c=="), "a%2Bb%2Fc%3D%3D");
}

TEST(Calls, BodiesPathsAndReplies) {
  // The replies are used up in order, one per call, so adding or moving a call below means
  // changing this list and the indexes into `seen` as well.
  std::vector<CannedReply> replies = {
      {200, R"({"device":"alice@home.test/laptop","available":7})"},
      {200, R"({"queued":2})"},
      {200, R"({"queued":1})"},
      {200,
       R"({"devices":[{"device":"bob@home.test/p","attestation":{"body":"b","kid":"k","sig":"s","extra":1}}]})"},
      {204, ""},
      {201, "not read"},
      {200, R"({"expires":0})"},
      {200, R"({"expires":1.5})"},
      {200, R"({"expires":-1})"},
      {200, R"({"expires":"5"})"},
      {200, R"([1])"},
      {200, ""},
      {401, "nope"},
  };
  std::size_t next = 0;
  LoopbackServer server([&](const SeenRequest&) { return replies[next++]; });
  Client client = client_for(server);

  auto up = upload_key_packages(client, {});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->available, 7u);
  ASSERT_TRUE(send(client, {"bob@home.test/p"}, crypto::to_bytes("hi")));
  ASSERT_TRUE(send(client, {"bob@home.test/p"}, crypto::to_bytes("hi"), GroupEpoch{"Z3I=", 4}));
  auto devices = account_devices(client, "bob@home.test");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_EQ(devices->devices[0].attestation.kid, "k");
  // An empty 204 is a success here, unlike for a caller that wants JSON, because push_register
  // does not need a reply body. The next call gets "not read" with 201 and succeeds as well.
  EXPECT_TRUE(push_register(client, PushRegisterBody{"fcm", "t"}));
  EXPECT_TRUE(push_register(client, std::nullopt));
  auto exp = set_blob_expiry(client, "ab12", 99);
  ASSERT_TRUE(exp);
  EXPECT_EQ(*exp, 0u);
  // The four replies are 1.5, -1, "5" and `[1]`. Each is valid JSON without a usable `expires`, so
  // they share one message, whereas the empty body after them already fails as JSON.
  for (int i = 0; i < 4; ++i) {
    auto bad = set_blob_expiry(client, "ab12", 99);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "protocol: blob expire");
  }
  auto empty = set_blob_expiry(client, "ab12", 99);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "protocol: bad response: error decoding response body");
  EXPECT_EQ(push_register(client, std::nullopt).error().to_string(), "not authorized: ");

  auto seen = server.requests();
  EXPECT_EQ(seen[0].body, R"({"key_packages":[]})");
  // "aGk=" is the base64 form of the two bytes "hi". Without a GroupEpoch the `commit` key is
  // absent.
  EXPECT_EQ(seen[1].body, R"({"to":["bob@home.test/p"],"payload":"aGk="})");
  EXPECT_EQ(seen[2].body,
            R"({"to":["bob@home.test/p"],"payload":"aGk=","commit":{"group":"Z3I=","epoch":4}})");
  EXPECT_EQ(seen[3].method, "GET");
  EXPECT_EQ(seen[3].target, "/v1/accounts/bob@home.test/devices");
  EXPECT_EQ(seen[4].body, R"({"provider":"fcm","target":"t"})");
  EXPECT_EQ(seen[5].method, "DELETE");
  EXPECT_FALSE(seen[5].has("content-type"));
  EXPECT_TRUE(seen[5].body.empty());
  EXPECT_EQ(seen[6].target, "/v1/blobs/ab12/expire");
  EXPECT_EQ(seen[6].body, R"({"at":99})");
}

// put_drop takes a base address and no Client, so it has no device name or key to sign with. Its
// error statuses still map to the same texts as those of signed calls.
TEST(Calls, DropDepositIsUnsigned) {
  std::vector<CannedReply> replies = {{201, "ignored"}, {409, ""}, {404, ""}, {401, "not json"}};
  std::size_t next = 0;
  LoopbackServer server([&](const SeenRequest&) { return replies[next++]; });
  EXPECT_TRUE(put_drop(server.base(), "d1", crypto::to_bytes("env"), 0));
  EXPECT_EQ(put_drop(server.base(), "d1", crypto::to_bytes("env"), 600).error().to_string(),
            "conflict: another change reached the server first; try again");
  EXPECT_EQ(put_drop(server.base(), "d1", crypto::to_bytes("env"), 600).error().to_string(), "not found");
  EXPECT_EQ(put_drop(server.base(), "d1", crypto::to_bytes("env"), 600).error().to_string(),
            "not authorized: ");
  auto seen = server.requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/drops/d1");
  // A lifetime of zero is sent as "0" and does not cause the header to be left out.
  EXPECT_EQ(seen[0].header("x-zolt-ttl"), "0");
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("user-agent"), "ZOLT/0.14.9");
  EXPECT_EQ(seen[0].body, "env");
  EXPECT_FALSE(seen[0].has("x-zolt-device"));
  EXPECT_FALSE(seen[0].has("x-zolt-sig"));
}

}  // namespace
}  // namespace zolt_client::net
