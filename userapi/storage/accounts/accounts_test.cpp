/*
 * Tests the accounts database on each engine: accounts and passwords, guest numbering, profiles,
 * account data, third-party identifiers, OpenID tokens and partition offsets. The fixture opens
 * one fresh database twice, through the accounts code and through a raw SQL handle, so a test can
 * act through the first and inspect or disturb the stored rows through the second. A derived
 * fixture leaves the database empty so that old tables can be built before the accounts code opens
 * and migrates them. The password hashing functions have a test of their own, without a database.
 * An Error is true when something failed, so ASSERT_FALSE around a call means it must succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "internal/sqlutil/fixture_test.h"
#include "userapi/storage/accounts/bcrypt.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi::accounts {
namespace {

using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;

constexpr int kTestCost = 4;  // bcrypt's lowest: the tests check behaviour, not strength

// Wall-clock time in milliseconds since the epoch, the unit and origin of the token expiries it is
// compared with; a steady clock would have another origin.
int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs each test once per engine, with a new database for each run. Where the engines differ on
// purpose, tests branch on pg().
class AccountsTest : public ::testing::TestWithParam<Engine> {
 protected:
  // The order matters: dsn_ is needed by both handles, and the accounts code opens first, so its
  // tables exist by the time the raw handle is used.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "accounts");
    ASSERT_FALSE(dsn_.empty());
    db_ = MustOpen();
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    ASSERT_TRUE(raw.ok()) << raw.error();
    raw_ = std::move(raw).value();
  }
  // The lifetime is in milliseconds, one hour by default, and may be negative to make tokens that
  // have already expired. It uses EXPECT because ASSERT cannot be used in a function that returns
  // a value; a failed open is recorded and gives null.
  std::shared_ptr<Database> MustOpen(int64_t openIDLifetime = 3600000) {
    auto db = NewDatabase(OptionsFor(dsn_), "example.org", kTestCost, openIDLifetime);
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? *db : nullptr;
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but carries on.
  void MustExec(const std::string& sql) {
    auto r = raw_->Exec(ctx_, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  // Reads a single text value from the first row. Where a column may be NULL, the query should
  // turn it into text itself, as the appservice_id check does with COALESCE.
  std::string QueryText(const std::string& sql) {
    std::string out;
    Error e = raw_->QueryRow(ctx_, sql).Scan(out);
    EXPECT_FALSE(e) << sql << ": " << e;
    return out;
  }

  Context ctx_ = Context::Background();
  // Declared before the two handles, so it is destroyed after them and the databases are closed by
  // then.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<sqlutil::Database> raw_;
};

// Follows one account through creation, a name clash, login and lookup, then checks the rows that
// creation writes along with it.
TEST_P(AccountsTest, CreateAccountAndPasswordLogin) {
  auto acc = db_->CreateAccount(ctx_, "alice", "s3cret", "");
  ASSERT_TRUE(acc.ok()) << acc.error();
  EXPECT_EQ(acc->UserID, "@alice:example.org");
  EXPECT_EQ(acc->Localpart, "alice");
  EXPECT_EQ(acc->ServerName, "example.org");
  EXPECT_EQ(acc->AppServiceID, "");

  auto dup = db_->CreateAccount(ctx_, "alice", "other", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), sqlutil::ErrUserExists);  // the sentinel itself

  auto byPw = db_->GetAccountByPassword(ctx_, "alice", "s3cret");
  ASSERT_TRUE(byPw.ok()) << byPw.error();
  EXPECT_EQ(byPw->UserID, "@alice:example.org");
  // A wrong password and an unknown name give different errors: a hash mismatch here, no rows on
  // the next line.
  EXPECT_TRUE(Is(db_->GetAccountByPassword(ctx_, "alice", "wrong").error(), ErrMismatchedHashAndPassword));
  EXPECT_TRUE(Is(db_->GetAccountByPassword(ctx_, "nobody", "s3cret").error(), sqlutil::ErrNoRows));
  EXPECT_TRUE(Is(db_->GetAccountByLocalpart(ctx_, "nobody").error(), sqlutil::ErrNoRows));

  std::string hash = QueryText("SELECT password_hash FROM account_accounts WHERE localpart = 'alice'");
  // The stored text names its own scheme and cost: "$2b$" is the bcrypt variant and "04$" is
  // kTestCost in two digits. A bcrypt string of this form is 60 characters long in all.
  EXPECT_EQ(hash.substr(0, 7), "$2b$04$");
  EXPECT_EQ(hash.size(), 60u);

  // A new account has an empty profile and the default push rules.
  auto profile = db_->GetProfileByLocalpart(ctx_, "alice");
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(profile->Localpart, "alice");
  EXPECT_EQ(profile->DisplayName, "");
  EXPECT_EQ(profile->AvatarURL, "");
  auto rules = db_->GetAccountDataByType(ctx_, "alice", "", "m.push_rules");
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_EQ(*rules, kDefaultPushRules);
  // Pins the length as well as the content. The line above would still pass if the constant were
  // edited, since both sides would change together; this one would not.
  EXPECT_EQ(rules->size(), 110u);

  // The result says whether the name is free, so a taken name gives false and an unused one true.
  auto available = db_->CheckAccountAvailability(ctx_, "alice");
  ASSERT_TRUE(available.ok());
  EXPECT_FALSE(*available);
  available = db_->CheckAccountAvailability(ctx_, "bob");
  ASSERT_TRUE(available.ok());
  EXPECT_TRUE(*available);

  // Application-service accounts keep their owner; others store NULL.
  auto bot = db_->CreateAccount(ctx_, "bot", "", "irc");
  ASSERT_TRUE(bot.ok()) << bot.error();
  EXPECT_EQ(db_->GetAccountByLocalpart(ctx_, "bot")->AppServiceID, "irc");
  // COALESCE makes NULL readable as the word "null". An empty string in the column would come back
  // as "" and fail, so this tells the two apart.
  EXPECT_EQ(QueryText("SELECT COALESCE(appservice_id, 'null') FROM account_accounts WHERE localpart = 'alice'"),
            "null");
}

// An empty password is stored as an empty hash, not as the hash of an empty text. Comparing
// against it fails as too short whatever is typed, so leaving the password blank does not log in
// either.
TEST_P(AccountsTest, PasswordlessAccountNeverMatches) {
  ASSERT_TRUE(db_->CreateAccount(ctx_, "nopw", "", "").ok());
  EXPECT_EQ(QueryText("SELECT password_hash FROM account_accounts WHERE localpart = 'nopw'"), "");
  for (const char* pw : {"", "x"}) {
    EXPECT_TRUE(Is(db_->GetAccountByPassword(ctx_, "nopw", pw).error(), ErrHashTooShort)) << pw;
  }
  // SetPassword hashes whatever it is given, the empty text too.
  ASSERT_FALSE(db_->SetPassword(ctx_, "nopw", "now-set"));
  // Once a password has been set the account logs in like any other, so the missing password is
  // not a permanent state.
  EXPECT_TRUE(db_->GetAccountByPassword(ctx_, "nopw", "now-set").ok());
  EXPECT_FALSE(db_->SetPassword(ctx_, "ghost", "x"));  // no account: nothing to update
}

TEST_P(AccountsTest, OnlyKeyClashesAreUserExists) {
  // Any other failure of the insert must not read as a taken name.
  if (pg()) {
    // PostgreSQL triggers call a function, so one is made first; both statements go in one Exec.
    // The trigger makes the insert fail for a reason that has nothing to do with the key.
    MustExec(
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_accounts BEFORE INSERT ON account_accounts FOR EACH ROW EXECUTE FUNCTION refuse()");
  } else {
    // SQLite allows the refusal directly in the trigger body, with the same message, so the checks
    // below serve both engines.
    MustExec(
        "CREATE TRIGGER refuse_accounts BEFORE INSERT ON account_accounts BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
  }
  auto acc = db_->CreateAccount(ctx_, "carol", "pw", "");
  ASSERT_FALSE(acc.ok());
  EXPECT_FALSE(Is(acc.error(), sqlutil::ErrUserExists)) << acc.error();
  // The database's own message must still be found in the error, so the cause is not hidden from
  // whoever reads it.
  EXPECT_NE(acc.error().Message().find("refused"), std::string::npos) << acc.error();
}

// Eight threads ask for the same name at once. One must win and seven must be told that the user
// exists, which needs the clash to be settled by the write and not by an earlier look.
TEST_P(AccountsTest, ConcurrentCreationsOfOneLocalpart) {
  constexpr int kN = 8;
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&] {
      auto r = db_->CreateAccount(ctx_, "racer", "pw", "");
      if (r.ok()) {
        // Any other error, such as a locked database, is counted in neither total, so the sums of
        // 1 and 7 would no longer come out.
        ++ok;
      } else if (r.error() == sqlutil::ErrUserExists) {
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), kN - 1);
}

// The engines number guests differently, and the two branches fix each scheme. What they share is
// that a guest has no password to log in with.
TEST_P(AccountsTest, GuestNumbering) {
  auto first = db_->CreateGuestAccount(ctx_);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = db_->CreateGuestAccount(ctx_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(db_->GetAccountByPassword(ctx_, first->Localpart, "").ok());  // no password
  if (pg()) {
    // The sequence: from 1, never reused.
    EXPECT_EQ(first->Localpart, "1");
    EXPECT_EQ(second->Localpart, "2");
    // Asking for a number uses it up here: after guests 1 and 2 this takes 3, and the sequence
    // stands at 4.
    auto next = db_->GetNewNumericLocalpart(ctx_);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, 3);
    // Takes the name the sequence will hand out next. The following guest draws 4 and fails as a
    // clash, but the number stays spent, so the attempt after that draws 5 and succeeds.
    ASSERT_TRUE(db_->CreateAccount(ctx_, "4", "", "").ok());
    EXPECT_EQ(db_->CreateGuestAccount(ctx_).error(), sqlutil::ErrUserExists);
    EXPECT_EQ(db_->CreateGuestAccount(ctx_)->Localpart, "5");
  } else {
    // One past the largest numeric localpart, read in the writer's
    // transaction: named accounts do not count, numeric ones are stepped over.
    EXPECT_EQ(first->Localpart, "0");
    EXPECT_EQ(second->Localpart, "1");
    ASSERT_TRUE(db_->CreateAccount(ctx_, "alice", "", "").ok());
    ASSERT_TRUE(db_->CreateAccount(ctx_, "7", "", "").ok());
    // Twenty digits do not fit in a signed 64-bit integer, whose largest value has nineteen. If it
    // were counted, the next number could not be 8.
    ASSERT_TRUE(db_->CreateAccount(ctx_, "99999999999999999999", "", "").ok());  // too long to count
    // The largest counted localpart is 7, so the answer is 8. Unlike the sequence, asking reserves
    // nothing: the guest made two lines later still gets 8.
    EXPECT_EQ(*db_->GetNewNumericLocalpart(ctx_), 8);
    // A deactivated account keeps its number; if it were left out, the largest would be 1 and the
    // next guest would get 2.
    ASSERT_FALSE(db_->DeactivateAccount(ctx_, "7"));
    EXPECT_EQ(db_->CreateGuestAccount(ctx_)->Localpart, "8");
  }
}

// A guest's account says so, for as long as it is kept; no other does.
TEST_P(AccountsTest, GuestsAreKeptAsGuests) {
  auto guest = db_->CreateGuestAccount(ctx_);
  ASSERT_TRUE(guest.ok()) << guest.error();
  EXPECT_EQ(guest->AccountType, api::AccountType::Guest);
  ASSERT_TRUE(db_->CreateAccount(ctx_, "alice", "pw", "").ok());
  // Has a number for a name but a password and no guest status, so the type must come from how the
  // account was made and not from its localpart.
  auto numeric = db_->CreateNumericAccount(ctx_, "pw", "");
  ASSERT_TRUE(numeric.ok()) << numeric.error();
  EXPECT_EQ(numeric->AccountType, api::AccountType::User);
  // A second handle on the same database, so the types below are read from storage and not from
  // what the creating calls returned.
  auto again = MustOpen();
  ASSERT_TRUE(again);
  for (const auto& [localpart, type] : std::vector<std::pair<std::string, api::AccountType>>{
           {guest->Localpart, api::AccountType::Guest},
           {"alice", api::AccountType::User},
           {numeric->Localpart, api::AccountType::User},
       }) {
    auto acc = again->GetAccountByLocalpart(ctx_, localpart);
    ASSERT_TRUE(acc.ok()) << localpart << ": " << acc.error();
    EXPECT_EQ(acc->AccountType, type) << localpart;
  }
}

TEST_P(AccountsTest, GuestCreationsRunConcurrently) {
  constexpr int kN = 6;
  // One slot per thread, so the threads write to different elements and need no lock. A failed
  // creation leaves its slot empty.
  std::vector<std::string> names(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto r = db_->CreateGuestAccount(ctx_);
      if (r.ok()) names[i] = r->Localpart;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kN));
  // Needed beside the count: one failure among six would leave five names and one empty string,
  // which still makes six distinct values.
  EXPECT_EQ(distinct.count(""), 0u);
}

// Guests and accounts registered without a name draw from one numbering,
// each number in the write that creates its account.
TEST_P(AccountsTest, NumericAccountsAndGuestsShareTheNumbering) {
  constexpr int kN = 8;
  std::vector<std::string> names(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      // Odd indexes make guests and even ones numeric accounts, four of each. Each numeric account
      // gets a password of its own, such as "pw2" for index 2, so it can be recognised later.
      auto r = i % 2 ? db_->CreateGuestAccount(ctx_) : db_->CreateNumericAccount(ctx_, "pw" + std::to_string(i), "irc");
      if (r.ok()) names[i] = r->Localpart;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kN));
  EXPECT_EQ(distinct.count(""), 0u);
  // Steps by two to visit only the numeric accounts. Logging in with the password of the same
  // index shows that no thread's number ended up with another thread's account, and the push rules
  // show that the rest of creation was done too.
  for (int i = 0; i < kN; i += 2) {
    auto acc = db_->GetAccountByPassword(ctx_, names[i], "pw" + std::to_string(i));
    ASSERT_TRUE(acc.ok()) << names[i] << ": " << acc.error();
    EXPECT_EQ(acc->AppServiceID, "irc");
    auto rules = db_->GetAccountDataByType(ctx_, names[i], "", "m.push_rules");
    ASSERT_TRUE(rules.ok()) << names[i] << ": " << rules.error();
  }
}

// Deactivation closes password login and nothing else. The correct password is then answered with
// no rows, the same error as for an unknown name, while lookup by localpart and the profile still
// work.
TEST_P(AccountsTest, Deactivation) {
  ASSERT_TRUE(db_->CreateAccount(ctx_, "dave", "pw", "").ok());
  ASSERT_FALSE(db_->DeactivateAccount(ctx_, "dave"));
  ASSERT_FALSE(db_->DeactivateAccount(ctx_, "dave"));   // idempotent
  ASSERT_FALSE(db_->DeactivateAccount(ctx_, "ghost"));  // no account: no effect
  EXPECT_TRUE(Is(db_->GetAccountByPassword(ctx_, "dave", "pw").error(), sqlutil::ErrNoRows));
  EXPECT_TRUE(db_->GetAccountByLocalpart(ctx_, "dave").ok());
  auto available = db_->CheckAccountAvailability(ctx_, "dave");
  ASSERT_TRUE(available.ok());
  // The name stays taken, so nobody else can register it and inherit what is stored under it.
  EXPECT_FALSE(*available);
  EXPECT_TRUE(db_->GetProfileByLocalpart(ctx_, "dave").ok());  // the rest stays
}

// No account named erin is created, so account data can be saved without one. An empty room ID
// means global data; otherwise the entry belongs to that room.
TEST_P(AccountsTest, AccountData) {
  ASSERT_FALSE(db_->SaveAccountData(ctx_, "erin", "", "m.direct", R"({"a":1})"));
  // The same user, room and type as the line before, so the value is replaced and not added.
  ASSERT_FALSE(db_->SaveAccountData(ctx_, "erin", "", "m.direct", R"({"a":2})"));
  ASSERT_FALSE(db_->SaveAccountData(ctx_, "erin", "!r:x", "m.tag", R"({"t":1})"));
  ASSERT_FALSE(db_->SaveAccountData(ctx_, "erin", "!r:x", "m.fully_read", R"({"e":"$x"})"));
  // Another user's entry of the same type, which must not appear in erin's data.
  ASSERT_FALSE(db_->SaveAccountData(ctx_, "other", "", "m.direct", "{}"));

  auto all = db_->GetAccountData(ctx_, "erin");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->Global, (std::map<std::string, std::string>{{"m.direct", R"({"a":2})"}}));
  ASSERT_EQ(all->Rooms.size(), 1u);
  EXPECT_EQ(all->Rooms["!r:x"],
            (std::map<std::string, std::string>{{"m.tag", R"({"t":1})"}, {"m.fully_read", R"({"e":"$x"})"}}));

  auto one = db_->GetAccountDataByType(ctx_, "erin", "!r:x", "m.tag");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, R"({"t":1})");
  // The type exists only in the room, and the global lookup must not fall back to it.
  auto none = db_->GetAccountDataByType(ctx_, "erin", "", "m.tag");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), sqlutil::ErrNoRows)) << none.error();
  // Asking for everything treats having no data as success with empty maps, whereas asking for one
  // type reports no rows.
  auto empty = db_->GetAccountData(ctx_, "nobody");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Global.empty());
  EXPECT_TRUE(empty->Rooms.empty());
}

// An address can be bound once per medium. Saving it again is refused even for the localpart that
// already has it, so callers cannot treat a repeat as harmless success.
TEST_P(AccountsTest, ThreePIDs) {
  ASSERT_FALSE(db_->SaveThreePIDAssociation(ctx_, "a@example.com", "frank", "email"));
  EXPECT_EQ(db_->SaveThreePIDAssociation(ctx_, "a@example.com", "frank", "email"), Err3PIDInUse);
  EXPECT_EQ(db_->SaveThreePIDAssociation(ctx_, "a@example.com", "gina", "email"), Err3PIDInUse);
  ASSERT_FALSE(db_->SaveThreePIDAssociation(ctx_, "a@example.com", "gina", "msisdn"));  // another medium
  ASSERT_FALSE(db_->SaveThreePIDAssociation(ctx_, "b@example.com", "frank", "email"));

  EXPECT_EQ(db_->GetLocalpartForThreePID(ctx_, "a@example.com", "email").value_or("?"), "frank");
  // An unbound address is not an error but an empty localpart. The "?" would appear only if the
  // lookup itself had failed, so the two outcomes stay distinct.
  EXPECT_EQ(db_->GetLocalpartForThreePID(ctx_, "c@example.com", "email").value_or("?"), "");
  auto list = db_->GetThreePIDsForLocalpart(ctx_, "frank");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(db_->GetThreePIDsForLocalpart(ctx_, "nobody")->empty());

  ASSERT_FALSE(db_->RemoveThreePIDAssociation(ctx_, "a@example.com", "email"));
  ASSERT_FALSE(db_->RemoveThreePIDAssociation(ctx_, "a@example.com", "email"));  // already gone
  // After removal the address is free again, also for a different localpart.
  EXPECT_FALSE(db_->SaveThreePIDAssociation(ctx_, "a@example.com", "gina", "email"));
}

TEST_P(AccountsTest, ProfilesAndSearch) {
  // Four accounts without display names; "a_x" is there to have an underscore in a name when the
  // pattern character is tried.
  for (const char* name : {"anna", "annb", "bert", "a_x"}) {
    ASSERT_TRUE(db_->CreateAccount(ctx_, name, "", "").ok());
  }
  ASSERT_FALSE(db_->SetDisplayName(ctx_, "bert", "Big Fan"));
  ASSERT_FALSE(db_->SetAvatarURL(ctx_, "bert", "mxc://x/y"));
  auto bert = db_->GetProfileByLocalpart(ctx_, "bert");
  ASSERT_TRUE(bert.ok());
  EXPECT_EQ(bert->DisplayName, "Big Fan");
  EXPECT_EQ(bert->AvatarURL, "mxc://x/y");

  // Updates of a missing profile create nothing.
  ASSERT_FALSE(db_->SetDisplayName(ctx_, "ghost", "Boo"));
  ASSERT_FALSE(db_->SetAvatarURL(ctx_, "ghost", "mxc://x/z"));
  EXPECT_TRUE(Is(db_->GetProfileByLocalpart(ctx_, "ghost").error(), sqlutil::ErrNoRows));

  struct Case {
    std::string search;
    int limit;
    size_t want;
  };
  // An empty search matches all four. In "an_" the underscore needs one more character after "an",
  // which "anna" and "annb" have; "Big Fan" ends there and "a_x" has no "an". Were it taken
  // literally, nothing would match.
  for (const Case& c : std::vector<Case>{
           {"", 10, 4},     // everyone
           {"", 2, 2},      // up to the limit
           {"ann", 10, 2},  // localpart contains
           {"Fan", 10, 1},  // display name contains
           {"an_", 10, 2},  // "_" is any one character
           {"zzz", 10, 0},  //
           {"", 0, 0},      // limit 0
       }) {
    auto found = db_->SearchProfiles(ctx_, c.search, c.limit);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->size(), c.want) << "search=" << c.search << " limit=" << c.limit;
  }
  // LIKE follows the engine: SQLite ignores ASCII case, PostgreSQL does not.
  EXPECT_EQ(db_->SearchProfiles(ctx_, "BIG", 10)->size(), pg() ? 0u : 1u);
}

// The expiry is computed somewhere between the two clock readings, so it must lie between each of
// them plus one hour. An exact comparison would depend on timing.
TEST_P(AccountsTest, OpenIDTokens) {
  int64_t before = NowMS();
  auto expiry = db_->CreateOpenIDToken(ctx_, "tok123", "@hana:example.org");
  int64_t after = NowMS();
  ASSERT_TRUE(expiry.ok()) << expiry.error();
  EXPECT_GE(*expiry, before + 3600000);
  EXPECT_LE(*expiry, after + 3600000);

  auto attrs = db_->GetOpenIDTokenAttributes(ctx_, "tok123");
  ASSERT_TRUE(attrs.ok()) << attrs.error();
  EXPECT_EQ(attrs->UserID, "@hana:example.org");
  EXPECT_EQ(attrs->ExpiresAtMS, *expiry);
  EXPECT_TRUE(Is(db_->GetOpenIDTokenAttributes(ctx_, "unknown").error(), sqlutil::ErrNoRows));
  // Only the token's hash is kept.
  EXPECT_EQ(QueryText("SELECT token FROM open_id_tokens"), storage::HashToken("tok123"));
  EXPECT_FALSE(db_->CreateOpenIDToken(ctx_, "tok123", "@hana:example.org").ok());  // taken

  // An expired token is still returned, with its old expiry.
  auto shortLived = MustOpen(-60000);
  ASSERT_TRUE(shortLived);
  auto old = shortLived->CreateOpenIDToken(ctx_, "old", "@hana:example.org");
  ASSERT_TRUE(old.ok());
  EXPECT_LT(*old, NowMS());
  EXPECT_EQ(shortLived->GetOpenIDTokenAttributes(ctx_, "old")->ExpiresAtMS, *old);
}

// The second write is for the same topic and partition, so it moves the offset from 12 to 13 and
// leaves one entry, not two.
TEST_P(AccountsTest, PartitionOffsets) {
  ASSERT_FALSE(db_->SetPartitionOffset(ctx_, "topic", 0, 12));
  ASSERT_FALSE(db_->SetPartitionOffset(ctx_, "topic", 0, 13));
  auto offsets = db_->PartitionOffsets(ctx_, "topic");
  ASSERT_TRUE(offsets.ok());
  ASSERT_EQ(offsets->size(), 1u);
  EXPECT_EQ((*offsets)[0].Offset, 13);
}

// Deactivating first gives the row a state that differs from a fresh one, so a migration that
// rebuilt the table or reset the flag would be noticed.
TEST_P(AccountsTest, ReopeningChangesNothing) {
  ASSERT_TRUE(db_->CreateAccount(ctx_, "ivan", "pw", "").ok());
  ASSERT_FALSE(db_->DeactivateAccount(ctx_, "ivan"));
  auto again = MustOpen();
  ASSERT_TRUE(again);
  // The migration did not run again: the row and its flag are still there.
  EXPECT_TRUE(again->GetAccountByLocalpart(ctx_, "ivan").ok());
  EXPECT_TRUE(Is(again->GetAccountByPassword(ctx_, "ivan", "pw").error(), sqlutil::ErrNoRows));
}

// A database made before accounts could be deactivated.
class AccountsMigrationTest : public AccountsTest {
 protected:
  // Replaces the parent's setup and does not call it. db_ stays null until the test opens it,
  // because opening creates or migrates the tables and the old ones have to be in place before
  // that.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "old");
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    ASSERT_TRUE(raw.ok()) << raw.error();
    raw_ = std::move(raw).value();
  }
};

TEST_P(AccountsMigrationTest, OldTableGainsDeactivationFlag) {
  // The old layout, with neither a deactivation flag nor an account type.
  MustExec(
      "CREATE TABLE account_accounts (localpart TEXT NOT NULL PRIMARY KEY, created_ts BIGINT NOT NULL, "
      "password_hash TEXT, appservice_id TEXT)");
  auto hash = HashPassword("pw", kTestCost);
  ASSERT_TRUE(hash.ok());
  // The values go in by column position, so they must follow the order of the CREATE TABLE above.
  auto r = raw_->Exec(ctx_, "INSERT INTO account_accounts VALUES ('old', 1, $1, NULL)", *hash);
  ASSERT_TRUE(r.ok()) << r.error();

  // Opening is what runs the migration. The existing row must come out of it active, with its hash
  // unchanged, and then accept deactivation.
  db_ = MustOpen();
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->GetAccountByPassword(ctx_, "old", "pw").ok());  // active
  ASSERT_FALSE(db_->DeactivateAccount(ctx_, "old"));
  EXPECT_TRUE(Is(db_->GetAccountByPassword(ctx_, "old", "pw").error(), sqlutil::ErrNoRows));
}

// Accounts stored before their type was: those only guest registration
// makes (numeric, no password, no application service) become guests.
TEST_P(AccountsMigrationTest, OldAccountsGainTheirType) {
  MustExec(
      "CREATE TABLE account_accounts (localpart TEXT NOT NULL PRIMARY KEY, created_ts BIGINT NOT NULL, "
      "password_hash TEXT, appservice_id TEXT)");
  auto hash = HashPassword("pw", kTestCost);
  ASSERT_TRUE(hash.ok());
  // An absent appservice is stored as NULL and an empty one as empty text; both mean that no
  // application service owns the account.
  struct Row {
    std::string localpart, hash;
    std::optional<std::string> appservice;
    api::AccountType want;
  };
  // "3" and "12" meet all three conditions. "4" has a password, "5" has an owner and "bob" is not
  // a number, so each of these fails exactly one; "carol" fails two.
  const std::vector<Row> rows = {
      {"3", "", std::nullopt, api::AccountType::Guest},   {"12", "", "", api::AccountType::Guest},
      {"4", *hash, std::nullopt, api::AccountType::User}, {"5", "", "irc", api::AccountType::User},
      {"bob", "", std::nullopt, api::AccountType::User},  {"carol", *hash, std::nullopt, api::AccountType::User},
  };
  for (const auto& row : rows) {
    // A default-made Value binds NULL, which keeps the two kinds of missing owner apart in the
    // stored rows.
    sqlutil::Value appservice = row.appservice ? sqlutil::Value(*row.appservice) : sqlutil::Value();
    auto r =
        raw_->Exec(ctx_, "INSERT INTO account_accounts VALUES ($1, 1, $2, $3)", row.localpart, row.hash, appservice);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  db_ = MustOpen();
  ASSERT_TRUE(db_);
  for (const auto& row : rows) {
    auto acc = db_->GetAccountByLocalpart(ctx_, row.localpart);
    ASSERT_TRUE(acc.ok()) << row.localpart << ": " << acc.error();
    EXPECT_EQ(acc->AccountType, row.want) << row.localpart;
  }
  // New guests in a migrated database are still marked as guests when they are created.
  EXPECT_EQ(db_->CreateGuestAccount(ctx_)->AccountType, api::AccountType::Guest);
}

// ComparePassword returns an error, so false is a match. Refusals come in distinct kinds: a wrong
// password, a hash too short to be one, and text of the right length that is not a hash.
TEST(BcryptTest, HashesAndRefusals) {
  auto hash = HashPassword("pw", kTestCost);
  ASSERT_TRUE(hash.ok()) << hash.error();
  EXPECT_FALSE(ComparePassword(*hash, "pw"));
  EXPECT_EQ(ComparePassword(*hash, "pw2"), ErrMismatchedHashAndPassword);
  // crypt_r stops at a NUL: "pw\0x" must not pass for "pw".
  EXPECT_EQ(ComparePassword(*hash, std::string("pw\0x", 4)), ErrMismatchedHashAndPassword);
  // A password containing a NUL is refused when hashing, since only the part before it would
  // count.
  EXPECT_FALSE(HashPassword(std::string("a\0b", 3), kTestCost).ok());
  EXPECT_FALSE(HashPassword("pw", 3).ok());   // below bcrypt's range
  EXPECT_FALSE(HashPassword("pw", 32).ok());  // above it
  EXPECT_EQ(ComparePassword("", "pw"), ErrHashTooShort);
  EXPECT_TRUE(ComparePassword(std::string(60, 'x'), "pw"));  // not a bcrypt hash
}

// Parameterised tests run only for suites that are instantiated. The derived fixture is a suite of
// its own and needs its own line; it runs only the tests written under its name, not those of
// AccountsTest.
KV_ENGINE_SUITE(AccountsTest);
KV_ENGINE_SUITE(AccountsMigrationTest);

}  // namespace
}  // namespace korvalin::userapi::accounts
