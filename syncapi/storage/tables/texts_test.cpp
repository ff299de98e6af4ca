// The statement texts of both engines, as the tables prepare them, against
// the texts the stores have always run: a change to one shows here before
// it meets a stored database.

#include "syncapi/storage/tables/texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvalin::syncapi::storage::tables {
namespace {

// Pairs each text with the label it is printed under. The list is kept by hand: a field added to
// Texts is compared only once it has a row here, and the order of the rows is the order in the
// golden file, so moving or renaming a row changes the output as much as changing a text does. The
// engine is no text and is checked on its own in the test.
std::vector<std::pair<const char*, const char*>> allTexts(const Texts& t) {
  return {
      {"Events.Schema", t.Events.Schema},
      {"Events.InsertEvent", t.Events.InsertEvent},
      {"Events.SelectEvents", t.Events.SelectEvents},
      {"Events.SelectStoredEventIDs", t.Events.SelectStoredEventIDs},
      {"Events.SelectRecentEvents", t.Events.SelectRecentEvents},
      {"Events.SelectRecentEventsForSync", t.Events.SelectRecentEventsForSync},
      {"Events.SelectEarlyEvents", t.Events.SelectEarlyEvents},
      {"Events.SelectStateInRange", t.Events.SelectStateInRange},
      {"Events.SelectStateInRangeBase", t.Events.SelectStateInRangeBase},
      {"Topology.Schema", t.Topology.Schema},
      {"Topology.InsertEventInTopology", t.Topology.InsertEventInTopology},
      {"Topology.SelectFilteredEventIDsAsc", t.Topology.SelectFilteredEventIDsAsc},
      {"Topology.SelectFilteredEventIDsDesc", t.Topology.SelectFilteredEventIDsDesc},
      {"CurrentRoomState.Schema", t.CurrentRoomState.Schema},
      {"CurrentRoomState.UpsertRoomState", t.CurrentRoomState.UpsertRoomState},
      {"CurrentRoomState.SelectCurrentState", t.CurrentRoomState.SelectCurrentState},
      {"CurrentRoomState.SelectCurrentStateBase", t.CurrentRoomState.SelectCurrentStateBase},
      {"CurrentRoomState.SelectEventsWithEventIDs", t.CurrentRoomState.SelectEventsWithEventIDs},
      {"CurrentRoomState.SelectEventsWithEventIDsList", t.CurrentRoomState.SelectEventsWithEventIDsList},
      {"Memberships.UpsertMembership", t.Memberships.UpsertMembership},
      {"Memberships.SelectMembership", t.Memberships.SelectMembership},
      {"Memberships.SelectMembershipList", t.Memberships.SelectMembershipList},
      {"Invites.IDType", t.Invites.IDType},
      {"Invites.InsertInviteEvent", t.Invites.InsertInviteEvent},
      {"Invites.DeleteInviteEvent", t.Invites.DeleteInviteEvent},
      {"Peeks.IDType", t.Peeks.IDType},
      {"Peeks.InsertPeek", t.Peeks.InsertPeek},
      {"Peeks.DeletePeek", t.Peeks.DeletePeek},
      {"Peeks.DeletePeeks", t.Peeks.DeletePeeks},
      {"AccountData.Schema", t.AccountData.Schema},
      {"AccountData.InsertAccountData", t.AccountData.InsertAccountData},
      {"AccountData.SelectAccountDataInRange", t.AccountData.SelectAccountDataInRange},
      {"Receipts.Sequence", t.Receipts.Sequence},
      {"Receipts.IDType", t.Receipts.IDType},
      {"Receipts.UpsertReceipt", t.Receipts.UpsertReceipt},
      {"Receipts.SelectRoomReceipts", t.Receipts.SelectRoomReceipts},
      {"Receipts.SelectRoomReceiptsList", t.Receipts.SelectRoomReceiptsList},
      {"SendToDevice.Sequence", t.SendToDevice.Sequence},
      {"SendToDevice.IDType", t.SendToDevice.IDType},
      {"SendToDevice.InsertSendToDevice", t.SendToDevice.InsertSendToDevice},
      {"Filter.Schema", t.Filter.Schema},
      {"Filter.InsertFilter", t.Filter.InsertFilter},
      {"ReadOnlySnapshot", t.ReadOnlySnapshot},
      {"SequencesUp", t.SequencesUp},
      {"SequencesDown", t.SequencesDown},
      {"SentColumnUp", t.SentColumnUp},
      {"SentColumnDown", t.SentColumnDown},
  };
}

std::string printed() {
  std::ostringstream out;
  // Both pairs deduce to the same type, a const char* and a pointer to Texts, although the two
  // literals differ in length; the braced list needs that.
  for (const auto& [engine, texts] :
       {std::pair{"sqlite", &sqlite3::Texts()}, std::pair{"postgres", &postgres::Texts()}}) {
    for (const auto& [name, text] : allTexts(*texts)) {
      // Looks at the first character, so an empty text prints as "(none)" and one the engine lacks
      // stays visible in the golden file. A text must therefore never be null, which the ""
      // defaults in Texts see to.
      out << "== " << engine << " " << name << "\n" << (*text ? text : "(none)") << "\n";
    }
  }
  return out.str();
}

TEST(SyncTextsTest, EveryTextAsTheStoresRunIt) {
  EXPECT_EQ(sqlite3::Texts().engine, sqlutil::Engine::SQLite);
  EXPECT_EQ(postgres::Texts().engine, sqlutil::Engine::Postgres);
  // Binary mode keeps the line ends as they are stored, since the comparison is byte for byte.
  std::ifstream in(KV_SYNCAPI_TEXTS_GOLDEN, std::ios::binary);
  // Ends the test at once when the file can't be opened; going on would compare against an empty
  // string and report every text as changed.
  ASSERT_TRUE(in) << KV_SYNCAPI_TEXTS_GOLDEN;
  std::stringstream golden;
  golden << in.rdbuf();
  // Compares everything as one string, down to the last newline, so a single run shows the
  // differences of both engines together.
  EXPECT_EQ(printed(), golden.str());
}

}  // namespace
}  // namespace korvalin::syncapi::storage::tables
