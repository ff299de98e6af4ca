#pragma once
// The sync store's per-engine texts: the engine they are for (the tables
// draw positions and read lists by it), the schemas and statements that
// differ between the engines, and the two migrations. A text one engine
// lacks is empty there; the tables prepare it only when present. A
// "…List" text is a SQLite template whose "($1)" becomes one placeholder
// per value for each call; a "…Base" text the start of a SQLite statement
// the filters complete for each call.

#include "internal/sqlutil/sql.h"

namespace korvalin::syncapi::storage::tables {

struct Texts {
  sqlutil::Engine engine;

  struct EventsTexts {
    const char* Schema = "";
    const char* InsertEvent = "";
    // PostgreSQL takes the event IDs as one array; SQLite one ID a call.
    const char* SelectEvents = "";
    const char* SelectStoredEventIDs = "";
    const char* SelectRecentEvents = "";
    const char* SelectRecentEventsForSync = "";
    const char* SelectEarlyEvents = "";
    const char* SelectStateInRange = "";
    const char* SelectStateInRangeBase = "";
  } Events;

  struct TopologyTexts {
    const char* Schema = "";
    const char* InsertEventInTopology = "";
    const char* SelectFilteredEventIDsAsc = "";
    const char* SelectFilteredEventIDsDesc = "";
  } Topology;

  struct CurrentRoomStateTexts {
    const char* Schema = "";
    const char* UpsertRoomState = "";
    const char* SelectCurrentState = "";
    const char* SelectCurrentStateBase = "";
    const char* SelectEventsWithEventIDs = "";
    const char* SelectEventsWithEventIDsList = "";
  } CurrentRoomState;

  struct MembershipsTexts {
    const char* UpsertMembership = "";
    const char* SelectMembership = "";
    const char* SelectMembershipList = "";
  } Memberships;

  // The schemas of invites, peeks, receipts and send-to-device are written
  // once; each engine gives the type of their id column.
  struct InvitesTexts {
    const char* IDType = "";
    const char* InsertInviteEvent = "";
    const char* DeleteInviteEvent = "";
  } Invites;

  struct PeeksTexts {
    const char* IDType = "";
    const char* InsertPeek = "";
    const char* DeletePeek = "";
    const char* DeletePeeks = "";
  } Peeks;

  struct AccountDataTexts {
    const char* Schema = "";
    const char* InsertAccountData = "";
    const char* SelectAccountDataInRange = "";
  } AccountData;

  struct ReceiptsTexts {
    // Made before the table, whose ids it gives.
    const char* Sequence = "";
    const char* IDType = "";
    const char* UpsertReceipt = "";
    const char* SelectRoomReceipts = "";
    const char* SelectRoomReceiptsList = "";
  } Receipts;

  struct SendToDeviceTexts {
    const char* Sequence = "";
    const char* IDType = "";
    const char* InsertSendToDevice = "";
  } SendToDevice;

  struct FilterTexts {
    const char* Schema = "";
    const char* InsertFilter = "";
  } Filter;

  // Run first in the transaction of a state computation, so that all its
  // reads see one snapshot (SQLite's transaction already does).
  const char* ReadOnlySnapshot = "";

  // The migrations, up and down.
  const char* SequencesUp = "";
  const char* SequencesDown = "";
  const char* SentColumnUp = "";
  const char* SentColumnDown = "";
};

}  // namespace korvalin::syncapi::storage::tables

namespace korvalin::syncapi::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::syncapi::storage::sqlite3

namespace korvalin::syncapi::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::syncapi::storage::postgres
