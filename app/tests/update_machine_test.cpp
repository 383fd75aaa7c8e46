/*
 * Pins down the update logic from the bottom up: version parsing and ranking, the choice between
 * on and off and of a channel, reading a feed, the texts of errors, and last the state machine
 * those feed. The first groups are tables of inputs and expected results run through plain
 * functions. The machine tests drive begin_check, the set_ calls and take_ready in the order of a
 * real update, then look at both the snapshot and the emitted statuses. Copies of an Updates share
 * one state, so a status read through one shows what was done through another. No test waits in
 * real time or reaches a network: clock, sleep and environment are passed in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updates/updates.hpp"
#include "support.hpp"
#include "zolt_client/base/log.hpp"

namespace updates = app::updates;
using updates::ErrorKind;
using updates::UpdateKind;
using updates::UpdateState;

namespace {

// A text that does not parse is recorded as a failure but does not stop the test; the default
// version returned lets the remaining comparisons run, so further mismatches after such a failure
// may only be its echo.
updates::Version ver(const char* text) {
  auto parsed = updates::parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(updates::Version{});
}

// A machine with a fixed clock that keeps every status it emits.
struct WatchedUpdates {
  std::vector<app::updates::UpdateStatus> events;
  // Milliseconds since 1970, moved by hand. A changed checked_at therefore shows which transition
  // stamped the time, and a test can name the exact number it expects.
  std::int64_t now = 1'700'000'000'000;
  updates::Updates u;
  // Both callbacks keep a pointer to this object, so it has to stay where it was built and outlive
  // any use of `u` or of a copy of it. The kind is written straight into the machine, past its
  // methods, so that `events` starts empty and counts of emitted statuses begin at zero.
  explicit WatchedUpdates(UpdateKind kind = UpdateKind::manual) {
    u.state->emit = [this](const updates::UpdateStatus& s) { events.push_back(s); };
    u.state->now = [this] { return now; };
    u.state->machine.kind = kind;
  }
};

}  // namespace

// Comparing all 625 pairs of the 25 texts, and not just neighbours, also proves that swapping the
// arguments flips the sign and that a version equals itself. A new entry has to go in at its exact
// rank, since its position is its expected order.
TEST(Versions, PrecedenceOfTheSemverList) {
  // Each ranks below the next: semver.org's own list, then build metadata in this program's order.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0-rc.1+z",  "1.0.0",
                           "1.0.0+1",     "1.0.0+01",      "1.0.0+2",
                           "1.0.0+10",    "1.0.0+10.a",    "1.0.0+A",
                           "1.0.0+a",     "1.0.0+a.1",     "1.0.0+b",
                           "1.0.1",       "1.1.0",         "1.10.0",
                           "2.0.0",       "2.1.0",         "2.1.1",
                           "10.0.0"};
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // The position stands in for the rank: "1.0.0-beta.2" comes before "1.0.0-beta.11", so -1 is
      // wanted, which a comparison of the identifiers as text would get wrong. Likewise +1 ranks
      // below +01, and +01 below +2: the number decides first, and a leading zero only breaks the
      // tie.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(updates::compare(ver(ordered[i]), ver(ordered[j])), want)
          << ordered[i] << " vs " << ordered[j];
    }
}

// An accepted text has to come back from text() byte for byte, so parsing may not normalise
// anything. That matters for build metadata, where +01 and +1 are different versions to compare.
TEST(Versions, ParsingAndTheCanonicalText) {
  const char* good[] = {"0.0.4",
                        "1.2.3",
                        "10.20.30",
                        "1.1.2-prerelease+meta",
                        "1.0.0-alpha.beta.1",
                        "1.0.0-alpha0.valid",
                        "1.0.0-rc.1+build.1",
                        "1.2.3----RC-SNAPSHOT.12.9.1--.12+788",
                        "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                        "1.0.0-0A.is.legal",
                        "2.0.0+build.1848"};
  for (const char* t : good) {
    auto p = updates::parse_version(t);
    // Stops the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(p->text(), t);
  }
  // Near misses of the good list. "1.2.3-0123" fails for the leading zero of a purely numeric
  // identifier, while "0A" above passes because it holds a letter. The twenty nines exceed what 64
  // bits can hold, so an overflowing number is refused and not wrapped. Spaces at either end are
  // not trimmed.
  const char* bad[] = {"1",
                       "1.2",
                       "1.2.3.4",
                       "01.1.1",
                       "1.01.1",
                       "1.1.01",
                       "1.2.3-0123",
                       "1.2.3-",
                       "1.2.3+",
                       "1.2.3-a..b",
                       "1.2.3+a..b",
                       "+invalid",
                       "-invalid",
                       "1.2.3-alpha_beta",
                       "v1.2.3",
                       " 1.2.3",
                       "1.2.3 ",
                       "1.2",
                       "99999999999999999999.0.0",
                       "1.2.-3",
                       "",
                       "1.2.3-+"};
  for (const char* t : bad) EXPECT_FALSE(updates::parse_version(t)) << t;
  // A whole run of leading v's goes, not just one. parse_version refuses "v1.2.3", so a text that
  // may carry the prefix has to be stripped before it is parsed.
  EXPECT_EQ(updates::strip_v("vv0.15.0"), "0.15.0");
  EXPECT_EQ(updates::strip_v("0.15.0"), "0.15.0");
}

// Two conditions meet: the feed's version must rank above the running 0.14.9, and on "stable" a
// prerelease does not count even when it does. So 0.15.0-beta.1 is an update on "beta" but not on
// "stable", and 0.14.9-rc.1 is none on "beta" since it ranks below 0.14.9. Build metadata takes
// part in the ranking, which makes 0.14.9+build.2 an update.
TEST(Versions, WhatCountsAsAnUpdate) {
  struct Case {
    const char* feed;
    const char* channel;
    bool newer;
  };
  const Case cases[] = {
      {"0.14.10", "stable", true},        {"0.14.9", "stable", false},     {"0.14.8", "stable", false},
      {"0.15.0-beta.1", "stable", false}, {"0.15.0-beta.1", "beta", true}, {"0.14.9-rc.1", "beta", false},
      {"0.14.9+build.2", "stable", true}, {"1.0.0", "nightly", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updates::is_newer(ver(c.feed), ver("0.14.9"), c.channel), c.newer)
        << c.feed << " on " << c.channel;
}

TEST(Settings, Decide) {
  using O = std::optional<std::string>;
  // A variable that is not set, as opposed to one set to an empty text; the table tries both.
  const O none;
  const std::string managed(updates::kManagedReason);
  struct Case {
    bool dev;
    O updates_var, channel_var;
    app::updates::FileConfig file;
    updates::Decision want;
  };
  // The on/off variable is trimmed, read without regard to case and beats the file; a word it does
  // not know, or an empty text, leaves the file to decide. The channel variable is trimmed too, of
  // Unicode spaces as well, and a blank one falls back to the file. The file's channel is taken
  // literally, so " beta" and "" are errors there. A valid channel variable hides a bad one in the
  // file: "beta" wins over "Nightly" without complaint. A development copy stays off unless the
  // variable turns it on.
  const Case cases[] = {
      {false, none, none, {}, {true, "stable", ""}},
      {false, " Off ", none, {true, "beta"}, {false, "", managed}},
      {false, "maybe", none, {false, std::nullopt}, {false, "", managed}},
      {false, "", none, {false, std::nullopt}, {false, "", managed}},
      {false, none, "beta", {std::nullopt, "Nightly"}, {true, "beta", ""}},
      {false, none, none, {std::nullopt, "Nightly"}, {false, "", "Update channel \"Nightly\" is not valid."}},
      {false, "\tTRUE ", none, {false, std::nullopt}, {true, "stable", ""}},
      {false, "1", " \u00A0nightly\u3000", {false, std::nullopt}, {true, "nightly", ""}},
      {false, none, "Beta", {std::nullopt, "beta"}, {false, "", "Update channel \"Beta\" is not valid."}},
      {false, none, "   ", {std::nullopt, "beta"}, {true, "beta", ""}},
      {false, none, "   ", {}, {true, "stable", ""}},
      {false, none, none, {std::nullopt, " beta"}, {false, "", "Update channel \" beta\" is not valid."}},
      {false, none, none, {std::nullopt, ""}, {false, "", "Update channel \"\" is not valid."}},
      {false,
       none,
       std::string(33, 'a'),
       {},
       {false, "", "Update channel \"" + std::string(33, 'a') + "\" is not valid."}},
      {false, none, std::string(32, 'a'), {}, {true, std::string(32, 'a'), ""}},
      {false, none, "a_b", {}, {false, "", "Update channel \"a_b\" is not valid."}},
      {false, none, "a.b", {}, {false, "", "Update channel \"a.b\" is not valid."}},
      {false, none, "x\"\\\ny", {}, {false, "", "Update channel \"x\\\"\\\\\\ny\" is not valid."}},
      {false, none, "0-9", {}, {true, "0-9", ""}},
      {true, none, none, {}, {false, "", std::string(updates::kDevelopmentReason)}},
      {true, "yes", none, {std::nullopt, "beta"}, {true, "beta", ""}},
      {true, "no", "beta", {}, {false, "", managed}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(updates::decide(c.dev, c.updates_var, c.channel_var, c.file), c.want) << "case " << i;
  }
}

TEST(Settings, FeedAddressAndItsPlaceholders) {
  EXPECT_EQ(updates::feed_url("stable"), std::string(updates::kUpdateBase) + "/stable/latest.json");
  EXPECT_TRUE(std::string(updates::kUpdateBase).starts_with("https://"));
  EXPECT_TRUE(std::string(updates::kUpdateBase).ends_with("/updates"));
  // An address without placeholders passes through unchanged, so the filling step can be applied
  // to any feed address.
  EXPECT_EQ(updates::template_feed_url(updates::feed_url("stable"), "0.14.9"), updates::feed_url("stable"));
  // Placeholders are replaced wherever they occur, repeated ones included, and also where the
  // braces are already percent-encoded, as in the query. The version is encoded by byte: + becomes
  // %2B, the control byte %01 and the two bytes of é %C3%A9, while dots and hyphens stay. A bare +
  // could otherwise be read as a space in a query.
  EXPECT_EQ(updates::template_feed_url("https://h/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}"
                                       "?t=%7B%7Btarget%7D%7D&a=%7B%7Barch%7D%7D&b=%7B%7Bbundle_type%7D%7D"
                                       "&v=%7B%7Bcurrent_version%7D%7D&again={{target}}",
                                       "1.0.0-rc.1+b\x01\xC3\xA9"),
            "https://h/linux-x86_64/x86_64/deb/1.0.0-rc.1%2Bb%01%C3%A9?t=linux-x86_64&a=x86_64&b=deb"
            "&v=1.0.0-rc.1%2Bb%01%C3%A9&again=linux-x86_64");
}

TEST(Feed, Addresses) {
  struct Case {
    const char* url;
    std::optional<ErrorKind> error;
  };
  // Two refusals are kept apart: an address that reads well but has a scheme other than https is
  // insecure_feed, and one that cannot be read as an address, for want of a scheme or host or
  // because of a space, is bad_feed_address. The scheme's case does not matter.
  const Case cases[] = {
      {"https://updates.example/updates/stable/latest.json", std::nullopt},
      {"HTTPS://127.0.0.1:8443/x", std::nullopt},
      {"http://updates.example/updates/stable/latest.json", ErrorKind::insecure_feed},
      {"ftp://updates.example/latest.json", ErrorKind::insecure_feed},
      {"updates.example/latest.json", ErrorKind::bad_feed_address},
      {"https://", ErrorKind::bad_feed_address},
      {"https://host/with space", ErrorKind::bad_feed_address},
      {"", ErrorKind::bad_feed_address},
  };
  for (const auto& c : cases) {
    auto r = updates::check_feed_address(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().kind, *c.error) << c.url;
    }
  }
  auto http = updates::check_feed_address("http://h/latest.json");
  EXPECT_EQ(http.error().text, "The configured updater endpoint must use a secure protocol like `https`.");
}

// Error texts are compared in full because they name the field at fault. `name` is another
// spelling of `version`, so giving both is a duplicate. A missing signature reads differently at
// the top level and inside `platforms`. Unknown fields are ignored and a null `notes` counts as
// absent. The date 2026-02-29 is well formed but out of range, as 2026 is no leap year.
TEST(Feed, Reading) {
  struct Case {
    const char* json;
    const char* want;  // "ok" or the error's own text
  };
  const Case cases[] = {
      {R"({"version":"v0.14.10","url":"https://h/p","signature":"c2ln"})", "ok"},
      {R"({"name":"0.15.0","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})", "ok"},
      {R"({"version":"0.15.0","pub_date":"2026-12-17T19:30:00.5+01:00","url":"https://h/p","signature":"s","x":1})",
       "ok"},
      {R"({"version":"0.15.0","notes":null,"url":"https://h/p","signature":"s"})", "ok"},
      {R"({"version":"0.15.0","version":"0.15.1","url":"https://h/p","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":"0.15.0","platforms":{"linux-x86_64":{"url":"https://h/p","url":"https://h/q","signature":"s"}}})",
       "duplicate field `url`"},
      {R"({"version":"0.15.0","name":"0.15.0","url":"https://h/p","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":"0.15","url":"https://h/p","signature":"s"})",
       "invalid value for `version`: 0.15 is not a semantic version"},
      {R"({"url":"https://h/p","signature":"s"})", "missing field `version`"},
      {R"({"version":15,"url":"https://h/p","signature":"s"})",
       "invalid type for `version`, expected a string"},
      {R"({"version":"0.15.0","url":"https://h/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.15.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.15.0","url":"p","signature":"s"})", "invalid value for `url`: p"},
      {R"({"version":"0.15.0","pub_date":"yesterday","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: premature end of input or invalid date"},
      {R"({"version":"0.15.0","pub_date":"2026-02-29T10:00:00Z","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":"0.15.0","pub_date":"2026-12-17T10:00:00","url":"https://h/p","signature":"s"})",
       "invalid value for `pub_date`: premature end of input"},
      {R"({"version":"0.15.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "missing field `signature`"},
      {R"(["0.15.0"])", "invalid type, expected an update feed object"},
  };
  for (const auto& c : cases) {
    auto r = updates::read_feed(c.json);
    // The view makes this compare characters; == on two plain `const char*` would compare their
    // addresses.
    if (std::string_view(c.want) == "ok") {
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().kind, ErrorKind::bad_feed) << c.json;
      EXPECT_EQ(r.error().text, c.want) << c.json;
    }
  }
  // Text that is not JSON at all is reported as a transport failure, unlike JSON of the wrong
  // shape, which is bad_feed. The person thus sees a different message for a broken answer than
  // for a malformed feed.
  auto not_json = updates::read_feed("{\"version\":");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, ErrorKind::transport);
}

TEST(Feed, PickingTheRelease) {
  auto top = updates::read_feed(R"({"version":"vv0.14.10","notes":"n","url":"https://h/p","signature":"s"})");
  ASSERT_TRUE(top);
  auto r = updates::pick_release(*top, updates::kTarget);
  ASSERT_TRUE(r);
  // The release carries the version without its v's, the form in which the machine stores and
  // shows it.
  EXPECT_EQ(r->version, "0.14.10");
  EXPECT_EQ(r->notes, "n");
  EXPECT_EQ(r->url, "https://h/p");
  EXPECT_EQ(r->signature, "s");

  // With `platforms`, the top level is ignored even when it would serve.
  auto other = updates::read_feed(R"({"version":"0.15.0","url":"https://h/top","signature":"t",)"
                                  R"("platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})");
  ASSERT_TRUE(other);
  auto missing = updates::pick_release(*other, updates::kTarget);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::no_target);
  EXPECT_EQ(missing.error().text,
            "the platform `linux-x86_64` was not found in the response `platforms` object");
  // The same feed serves another target, and the address is the platform's own and not the one at
  // the top level, so the failure above came from the target alone.
  EXPECT_EQ(updates::pick_release(*other, "windows-x86_64")->url, "https://h/w");
}

TEST(Errors, TheTextsThePersonSees) {
  using T = updates::Transport;
  struct Case {
    updates::UpdateError error;
    std::string want;
  };
  const std::string long_text(200, 'x');
  // Kinds that mean the same to a person share one text: three signature errors read alike, as do
  // an unreadable feed and a missing release. Transport errors are split by their cause, with the
  // status number filled in. The others show their own text, cut to 160 characters. The last row
  // proves that characters are counted and not bytes: 159 x's and one é make 160 characters in 161
  // bytes, and the second é is dropped whole.
  const Case cases[] = {
      {{ErrorKind::bad_feed, "missing field `version`"}, "the update feed could not be read"},
      {{ErrorKind::no_release, "Could not fetch a valid release JSON from the remote"},
       "the update feed could not be read"},
      {{ErrorKind::transport, "timed out", T::timeout}, "the update server did not answer in time"},
      {{ErrorKind::transport, "refused", T::connect}, "no connection to the update server"},
      {{ErrorKind::transport, "status", T::status, 503}, "the update server answered 503"},
      {{ErrorKind::transport, "tls"}, "the update server could not be reached"},
      {{ErrorKind::no_target, "x"}, "no update for this platform in the feed"},
      {{ErrorKind::bad_signature, "x"}, "the update's signature did not verify"},
      {{ErrorKind::signed_version_mismatch, "x"}, "the update's signature did not verify"},
      {{ErrorKind::unsigned_version, "x"}, "the update's signature did not verify"},
      {{ErrorKind::insecure_feed, "The configured updater endpoint must use a secure protocol like `https`."},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {{ErrorKind::download_status, "`Download request failed with status: 404 Not Found`"},
       "`Download request failed with status: 404 Not Found`"},
      {{ErrorKind::file_error, long_text}, std::string(160, 'x')},
      {{ErrorKind::file_error, std::string(159, 'x') + "\xC3\xA9\xC3\xA9"},
       std::string(159, 'x') + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(updates::error_text(c.error), c.want) << c.error.text;
}

// Runs begin_check from each of the nine states for each of the three kinds, 27 fresh machines in
// all. A new state has to be added to `all` and to the condition below.
TEST(Machine, TheGateByStateAndKind) {
  using S = UpdateState;
  const S all[] = {S::disabled,    S::idle,  S::checking,   S::up_to_date, S::available,
                   S::downloading, S::ready, S::installing, S::failed};
  for (UpdateKind kind : {UpdateKind::self_update, UpdateKind::manual, UpdateKind::sideload})
    for (S state : all) {
      WatchedUpdates w(kind);
      // Written past the machine's methods, so nothing is emitted yet and the single event
      // expected later can only come from begin_check.
      w.u.state->machine.state = state;
      // Planted to tell the two outcomes apart: a check that starts clears the hint, one that is
      // refused leaves the status as it was, hint included.
      w.u.state->machine.hint = "h";
      // Four states let any kind check. A stored or installing package blocks a new check except
      // for a sideload copy, which gives 14 accepted cases of the 27.
      bool want = state == S::idle || state == S::up_to_date || state == S::available || state == S::failed ||
                  ((state == S::ready || state == S::installing) && kind == UpdateKind::sideload);
      // Taken before the call, so a failure prints the status the case started from.
      SCOPED_TRACE(app_test::json(w.u.snapshot()));
      EXPECT_EQ(w.u.begin_check(), want);
      ASSERT_EQ(w.events.size(), 1u);  // emitted either way
      EXPECT_EQ(w.events[0].state, want ? S::checking : state);
      EXPECT_EQ(w.events[0].hint.has_value(), !want);
      EXPECT_EQ(w.events[0], w.u.snapshot());
    }
}

TEST(Machine, ACheckOfThisCopyAnnouncesAndDownloadsNothing) {
  WatchedUpdates w;
  EXPECT_EQ(w.u.snapshot().kind, UpdateKind::manual);
  ASSERT_TRUE(w.u.begin_check());
  // The returned bool says whether a download should follow. For a manual copy it is false and the
  // machine rests in available, with the notes kept for display.
  EXPECT_FALSE(w.u.set_available("0.15.0", "Faster sync"));
  auto s = w.u.snapshot();
  EXPECT_EQ(app_test::json(s),
            R"({"state":"available","current_version":"0.14.9","version":"0.15.0","notes":"Faster sync",)"
            R"("reason":null,"hint":null,"checked_at":1700000000000,"later":false,"kind":"manual",)"
            R"("channel":"stable"})");
  EXPECT_EQ(w.events.back(), s);
  // A later check passes the gate again and can find the copy up to date.
  w.now += 5;
  ASSERT_TRUE(w.u.begin_check());
  // Starting a check drops the version found earlier, so a failed or empty check cannot leave an
  // old offer on show.
  EXPECT_FALSE(w.u.snapshot().version);
  w.u.set_up_to_date();
  EXPECT_EQ(w.u.snapshot().state, UpdateState::up_to_date);
  EXPECT_EQ(w.u.snapshot().checked_at, 1'700'000'000'005);
  // Two checks and two results, one status for each call; reading a snapshot emits nothing.
  EXPECT_EQ(w.events.size(), 4u);
}

// Walks one machine through checking, downloading, ready, installing, failed and disabled. The
// steps build on each other, so moving one changes what the later ones start from.
TEST(Machine, EveryTransitionOfASelfUpdatingCopy) {
  WatchedUpdates w(UpdateKind::self_update);
  ASSERT_TRUE(w.u.begin_check());
  // True asks the caller to download. The notes are dropped at this stage and come back only with
  // set_ready, which is handed them again along with the stored file.
  EXPECT_TRUE(w.u.set_available("0.15.0", "dropped"));
  auto s = w.u.snapshot();
  EXPECT_EQ(s.state, UpdateState::downloading);
  EXPECT_EQ(s.version, "0.15.0");
  EXPECT_FALSE(s.notes);
  EXPECT_FALSE(w.u.begin_check());  // no second check while downloading

  w.now += 1000;
  updates::Release r{"0.15.0", "n", "https://h/p", "s"};
  w.u.set_ready(r, "/tmp/a.update", "0.15.0", "n");
  s = w.u.snapshot();
  EXPECT_EQ(s.state, UpdateState::ready);
  EXPECT_EQ(s.notes, "n");
  EXPECT_EQ(s.checked_at, 1'700'000'000'000);  // not moved by a stored package
  EXPECT_FALSE(w.u.begin_check());             // nor by automatic checks
  EXPECT_TRUE(w.u.set_later().later);
  w.u.set_ready(r, "/tmp/b.update", "0.15.0", "n");  // replaces the earlier one, clears later
  EXPECT_FALSE(w.u.snapshot().later);
  EXPECT_EQ(w.u.state->machine.pending->file, "/tmp/b.update");

  // Taking the package moves the machine to installing and hands the pending file to the caller,
  // so a second request from this kind of copy gets nothing and one package is not installed
  // twice.
  auto taken = w.u.take_ready();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->version, "0.15.0");
  ASSERT_TRUE(taken->pending);
  EXPECT_EQ(taken->pending->file, "/tmp/b.update");
  EXPECT_EQ(w.u.snapshot().state, UpdateState::installing);
  EXPECT_FALSE(w.u.take_ready());  // handed out once
  auto before = w.events.size();
  EXPECT_FALSE(w.u.set_later().later);  // installing: no change, still emits
  EXPECT_EQ(w.events.size(), before + 1);

  // The clock has now moved by 2000 in all. Unlike set_ready, a failed installation stamps
  // checked_at, hence the 1'700'000'002'000 below. The version leaves its own field and survives
  // only within the reason.
  w.now += 1000;
  w.u.set_install_failed("0.15.0");
  s = w.u.snapshot();
  EXPECT_EQ(s.state, UpdateState::failed);
  EXPECT_EQ(s.reason, "installing 0.15.0 failed");
  EXPECT_FALSE(s.version);
  EXPECT_EQ(s.checked_at, 1'700'000'002'000);
  // A failure is not final: the gate opens again, and a failed check then replaces the reason of
  // the failed installation.
  EXPECT_TRUE(w.u.begin_check());
  w.u.set_failed("no connection to the update server");
  EXPECT_EQ(w.u.snapshot().reason, "no connection to the update server");

  w.u.set_disabled("Updates are off.");
  s = w.u.snapshot();
  EXPECT_EQ(s.state, UpdateState::disabled);
  EXPECT_EQ(s.reason, "Updates are off.");
  EXPECT_FALSE(w.u.begin_check());  // nothing leaves disabled
  EXPECT_FALSE(w.u.take_ready());
}

// The first take_ready carries the stored file away. A second one still answers with the version
// but without a file, where a self-updating copy gets nothing, so the caller has to test `pending`
// before it uses it.
TEST(Machine, ASideloadCopyInstallsAgainWithoutItsPackage) {
  WatchedUpdates w(UpdateKind::sideload);
  w.u.set_ready({"0.15.0", std::nullopt, "https://h/p", "s"}, "/tmp/p.update", "0.15.0", std::nullopt);
  auto first = w.u.take_ready();
  ASSERT_TRUE(first && first->pending);
  auto again = w.u.take_ready();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, "0.15.0");
  EXPECT_FALSE(again->pending);
  EXPECT_TRUE(w.u.begin_check());  // a sideload copy may check while installing
}

TEST(Settings, LoadedFromTheEnvironmentAndTheFile) {
  app_test::TempDir home;
  auto config = home.path() / "config" / app::kAppIdentifier;
  auto cache = home.path() / "cache" / app::kAppIdentifier / "updates";
  std::filesystem::create_directories(config);
  // A leftover package one folder down shows that the download folder is cleared with its
  // subfolders, not merely of the files directly in it.
  std::filesystem::create_directories(cache / "old");
  app_test::write_text(cache / "old" / "0.14.8.update", "x");
  app_test::write_text(config / "update.json", R"({"enabled":true,"channel":"beta"})");
  // The environment is passed in as a map, so the test neither reads nor changes the real
  // variables of the process. The XDG folders deliberately differ from the defaults under HOME,
  // which the last part uses.
  std::map<std::string, std::string> vars = {{"HOME", home.path().string()},
                                             {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                             {"XDG_CACHE_HOME", (home.path() / "cache").string()}};
  std::vector<updates::UpdateStatus> events;
  auto u = updates::load_settings(app_test::env_of(vars), [&](const auto& s) { events.push_back(s); });
  EXPECT_EQ(u.channel, "beta");
  EXPECT_EQ(u.feed_url, updates::feed_url("beta"));
  EXPECT_EQ(u.target, "linux-x86_64");
  EXPECT_EQ(u.download_folder, cache);
  EXPECT_FALSE(std::filesystem::exists(cache));  // emptied at start
  EXPECT_EQ(app_test::json(u.snapshot()),
            R"({"state":"idle","current_version":"0.14.9","version":null,"notes":null,"reason":null,)"
            R"("hint":null,"checked_at":null,"later":false,"kind":"manual","channel":"beta"})");
  // Loading fills in the first status silently; a listener that needs it has to read the snapshot.
  EXPECT_TRUE(events.empty());

  // Copies share one machine.
  auto copy = u;
  ASSERT_TRUE(copy.begin_check());
  EXPECT_EQ(u.snapshot().state, UpdateState::checking);
  EXPECT_EQ(events.size(), 1u);

  // Not valid text in a variable counts as absent; a bad channel disables with "stable" shown.
  vars["ZOLT_UPDATES"] = "\xFF";
  vars["ZOLT_UPDATE_CHANNEL"] = "Beta";
  auto bad = updates::load_settings(app_test::env_of(vars), {});
  EXPECT_EQ(bad.snapshot().state, UpdateState::disabled);
  EXPECT_EQ(bad.snapshot().reason, "Update channel \"Beta\" is not valid.");
  EXPECT_EQ(bad.channel, "stable");
  EXPECT_EQ(bad.feed_url, updates::feed_url("stable"));

  // A file holding a lone brace is warned about once and acts as missing; without XDG variables the
  // folders follow HOME.
  std::filesystem::create_directories(home.path() / ".config" / app::kAppIdentifier);
  app_test::write_text(home.path() / ".config" / app::kAppIdentifier / "update.json", "{");
  std::vector<std::string> warnings;
  zolt_client::log::set_sink(
      [&](zolt_client::log::Level level, std::string_view target, std::string_view text) {
        if (level == zolt_client::log::Level::warning && target == "app::updates")
          warnings.emplace_back(text);
      });
  auto plain = updates::load_settings(app_test::env_of({{"HOME", home.path().string()}}), {});
  // Taken out before the assertions, since a failing ASSERT_EQ returns at once and would leave a
  // sink that refers to the destroyed `warnings`.
  zolt_client::log::set_sink(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("updates: ignoring unreadable update.json: ")) << warnings[0];
  EXPECT_EQ(plain.channel, "stable");
  EXPECT_EQ(plain.download_folder, home.path() / ".cache" / app::kAppIdentifier / "updates");
  // Without HOME either, the system's temporary folder.
  auto bare = updates::load_settings(app_test::env_of({}), {});
  EXPECT_EQ(bare.download_folder, std::filesystem::temp_directory_path() / "zolt-updates");
}

TEST(Schedule, TenSecondsThenEverySixHoursUntilDisabled) {
  WatchedUpdates w;
  std::vector<std::chrono::seconds> waits;
  int checks = 0;
  // The loop gets its sleep and its check as functions. The sleep only records the length asked
  // for and returns true to go on, so a day of checks runs at once.
  updates::auto_check_loop(
      w.u,
      [&](std::chrono::seconds s) {
        waits.push_back(s);
        return true;
      },
      [&] {
        if (++checks == 3) w.u.set_disabled("off");  // turned off between two ticks
      });
  EXPECT_EQ(checks, 3);
  using std::chrono::seconds;
  // Four waits for three checks: 10 seconds, check, then six hours (21'600 seconds) before each
  // later one. The third check turns updates off, yet a fourth wait is still made, because the
  // state is looked at after a wait and before the next check.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(10), seconds(21'600), seconds(21'600), seconds(21'600)}));

  // Disabled at start: no check ever runs; a stopping program ends the loop in its wait.
  WatchedUpdates off;
  off.u.state->machine.state = UpdateState::disabled;
  checks = 0;
  updates::auto_check_loop(
      off.u, [](std::chrono::seconds) { return true; }, [&] { ++checks; });
  EXPECT_EQ(checks, 0);
  WatchedUpdates stopping;
  int ticks = 0;
  // The sleep returns true twice and then false, so two checks run and the third wait ends the
  // loop without another. The count goes on from the zero confirmed just above.
  updates::auto_check_loop(
      stopping.u, [&](std::chrono::seconds) { return ++ticks < 3; }, [&] { ++checks; });
  EXPECT_EQ(checks, 2);
}
