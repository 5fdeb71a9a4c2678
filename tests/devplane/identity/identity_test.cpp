// Who may call devplane, driven directly: the bearers it accepts (the key, and
// session tokens it signed that have not expired, nothing that merely looks like
// one), refresh tokens until they are revoked, and remote pairings, whose number
// is capped so that a flood of sign-ins cannot grow without end.
#include "identity/identity.h"

#include <gtest/gtest.h>

#include "db/store.h"
#include "harness.h"
#include "identity/crypto.h"
#include "identity/login_flows.h"

namespace devplane {
namespace {

// The key and the session secret differ, so a token signed with the key can be shown to be
// refused.
constexpr const char* kKey = "qdp_test-key";
constexpr const char* kSessionSecret = "session-secret";

// A JWT with `header` and `claims`, signed with HMAC-SHA256 under `secret`.
std::string jwt(const quelt::json& header, const quelt::json& claims, const std::string& secret) {
  // Signs the base64url header and claims joined by a dot, as JWT HS256 does. This lets the cases
  // forge tokens with any header, claims or secret.
  const std::string input = base64url(quelt::dump_compact(header)) + "." + base64url(quelt::dump_compact(claims));
  return input + "." + base64url(hmac_sha256(secret, input));
}

// Members are built in declaration order, so store and pki exist before identity and are destroyed
// after it.
struct Plane {
  Store store;
  Pki pki;
  std::unique_ptr<Identity> identity;
  Plane() {
    auto opened = store.open(quelt::test::temp_dir() + "/devplane.db");
    EXPECT_TRUE(opened) << opened.error();
    identity = std::make_unique<Identity>(kKey, kSessionSecret, store, pki);
  }
};

TEST(Identity, AcceptsTheKeyAndUnexpiredSessionsItSigned) {
  Plane p;
  const quelt::json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Ten minutes ahead, so forged tokens with this expiry count as unexpired.
  const std::int64_t later = now_secs() + 600;
  struct Case {
    const char* what;
    std::string bearer;
    bool valid;
  };
  // A token Identity never issued but signed with its secret is accepted. Acceptance therefore
  // rests on the signature, the HS256 header and a numeric future exp, not on a record of issued
  // tokens. The key must match exactly: a suffix or a prefix is refused.
  const std::vector<Case> cases = {
      {"the key", kKey, true},
      {"a session it issued", p.identity->new_session().token, true},
      {"a renewed session", p.identity->refresh(p.identity->new_session().refresh_token)->token, true},
      {"a session signed with its secret", jwt(hs256, {{"exp", later}}, kSessionSecret), true},
      {"nothing", "", false},
      {"the key with a suffix", std::string(kKey) + "x", false},
      {"the key cut short", std::string(kKey).substr(0, 8), false},
      {"an expired session", jwt(hs256, {{"exp", now_secs() - 1}}, kSessionSecret), false},
      {"a session without expiry", jwt(hs256, {{"sub", kAccountId}}, kSessionSecret), false},
      {"an expiry that is not a number", jwt(hs256, {{"exp", std::to_string(later)}}, kSessionSecret), false},
      {"another secret's session", jwt(hs256, {{"exp", later}}, "another secret"), false},
      {"another algorithm", jwt({{"alg", "none"}}, {{"exp", later}}, kSessionSecret), false},
      {"a session signed with the key", jwt(hs256, {{"exp", later}}, kKey), false},
  };
  // Each case is labelled with its description, so a failure says which bearer was misjudged.
  for (const Case& c : cases) EXPECT_EQ(p.identity->bearer_valid(c.bearer), c.valid) << c.what;
}

TEST(Identity, ARefreshTokenRenewsUntilItIsRevoked) {
  Plane p;
  const Session first = p.identity->new_session();
  const Session second = p.identity->new_session();
  // Each session gets its own refresh token, so revoking one cannot affect the other.
  EXPECT_NE(first.refresh_token, second.refresh_token);
  EXPECT_GT(first.expires_at, now_secs());
  // The expiry returned with the session is the same value as the exp claim inside its token.
  EXPECT_EQ(jwt_exp(first.token), first.expires_at);

  auto renewed = p.identity->refresh(first.refresh_token);
  ASSERT_TRUE(renewed);
  // A renewal hands back no new refresh token. The caller keeps renewing with the one it already
  // holds.
  EXPECT_TRUE(renewed->refresh_token.empty()) << "renewing keeps the refresh token";
  p.identity->revoke(first.refresh_token);
  // Once revoked, the refresh token renews no more. The untouched second session still renews.
  EXPECT_FALSE(p.identity->refresh(first.refresh_token));
  EXPECT_TRUE(p.identity->refresh(second.refresh_token)) << "only the revoked one goes";
  EXPECT_FALSE(p.identity->refresh(""));
  // An empty token and one that was never issued are both refused.
  EXPECT_FALSE(p.identity->refresh("qdr_unknown"));
}

TEST(PairingBook, APairingIsClaimedOnceWithItsSecret) {
  PairingBook book;
  // Two pairings from one address. denied's secret serves as the wrong secret when claiming
  // approved.
  auto approved = book.open("127.0.0.1");
  auto denied = book.open("127.0.0.1");
  ASSERT_TRUE(approved && denied);
  // Before a decision, the right secret gets Pending. Another pairing's secret gets Forbidden, so
  // a wrong secret is told apart from an unknown pairing.
  EXPECT_EQ(book.claim(approved->id, approved->secret), PairingBook::Claim::Pending);
  EXPECT_EQ(book.claim(approved->id, denied->secret), PairingBook::Claim::Forbidden);
  EXPECT_TRUE(book.decide(approved->id, true));
  // A pairing is decided once; a later decision, even the opposite one, is refused.
  EXPECT_FALSE(book.decide(approved->id, false)) << "decided once";
  EXPECT_FALSE(book.waiting(approved->id));
  EXPECT_EQ(book.claim(approved->id, denied->secret), PairingBook::Claim::Forbidden) << "not with another secret";
  EXPECT_EQ(book.claim(approved->id, approved->secret), PairingBook::Claim::Ready);
  // The approved pairing answers Ready a single time and is Gone afterwards.
  EXPECT_EQ(book.claim(approved->id, approved->secret), PairingBook::Claim::Gone) << "ready only once";

  EXPECT_TRUE(book.decide(denied->id, false));
  // A denied pairing and an id never issued both answer Gone to the right-looking secret.
  EXPECT_EQ(book.claim(denied->id, denied->secret), PairingBook::Claim::Gone);
  EXPECT_EQ(book.claim("pr_unknown", "ps_unknown"), PairingBook::Claim::Gone);
}

TEST(PairingBook, OpenPairingsAreCappedInAllAndPerAddress) {
  PairingBook book;
  // One address fills its share; another still gets pairings.
  std::vector<PairingBook::Issued> mine;
  // Fills one address up to its per-address cap, keeping the pairings so one can be claimed later.
  for (std::size_t i = 0; i < PairingBook::kMaxOpenPerAddress; ++i) {
    auto one = book.open("10.0.0.1");
    ASSERT_TRUE(one) << "pairing " << i;
    mine.push_back(*one);
  }
  auto refused = book.open("10.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PairingBook::Refusal::AddressFull);
  // The full address is refused with AddressFull, while a different address is still served.
  EXPECT_TRUE(book.open("10.0.0.2"));
  // A claimed pairing leaves the book and makes room for its address.
  ASSERT_TRUE(book.decide(mine.front().id, true));
  ASSERT_EQ(book.claim(mine.front().id, mine.front().secret), PairingBook::Claim::Ready);
  EXPECT_TRUE(book.open("10.0.0.1"));

  // Other addresses, one pairing each, fill the whole book; then no one gets one.
  for (std::size_t i = 0; i <= PairingBook::kMaxOpen && book.open("10.1.0." + std::to_string(i)); ++i) {
  }
  // The loop before this stops at the first refusal, and its kMaxOpen + 1 tries exceed the room
  // left. A new address then gets BookFull, not AddressFull, because the whole book is full.
  auto full = book.open("10.9.9.9");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), PairingBook::Refusal::BookFull);
}

}  // namespace
}  // namespace devplane
