// The SQL texts that read the same on both engines, written once.

#include "roomserver/storage/tables/texts.h"

namespace korvalin::roomserver::storage::tables {

// Fills just the statements whose SQL both engines accept unchanged; the other members of Texts
// are left untouched. An engine therefore calls this first and sets or overrides its own texts
// afterwards. The order of the numbered parameters is a contract with the table code that binds
// them, so changing it here means changing the callers too.
void SetSharedTexts(Texts& t) {
  t.selectEventTypeNID = "SELECT event_type_nid FROM roomserver_event_types WHERE event_type = $1";
  t.selectEventStateKeyNID = "SELECT event_state_key_nid FROM roomserver_event_state_keys WHERE event_state_key = $1";
  t.selectEvent = "SELECT event_nid, state_snapshot_nid FROM roomserver_events WHERE event_id = $1";
  t.updateEventSentToOutput = "UPDATE roomserver_events SET sent_to_output = TRUE WHERE event_nid = $1";
  t.selectEventSentToOutput = "SELECT sent_to_output FROM roomserver_events WHERE event_nid = $1";
  t.selectEventID = "SELECT event_id FROM roomserver_events WHERE event_nid = $1";
  t.insertTransaction =
      "INSERT INTO roomserver_transactions (transaction_id, session_id, user_id, event_id) VALUES ($1, $2, $3, $4)";
  t.selectTransactionEventID =
      "SELECT event_id FROM roomserver_transactions WHERE transaction_id = $1 AND session_id = $2 AND user_id = $3";
  t.selectRoomNID = "SELECT room_nid FROM roomserver_rooms WHERE room_id = $1";
  t.selectLatestEventNIDs = "SELECT latest_event_nids, state_snapshot_nid FROM roomserver_rooms WHERE room_nid = $1";
  t.selectRoomInfo =
      "SELECT room_version, room_nid, state_snapshot_nid, latest_event_nids FROM roomserver_rooms WHERE room_id = $1";
  // No ORDER BY, so the engine is free to return the rooms in any order.
  t.selectRoomIDs = "SELECT room_id FROM roomserver_rooms";
  // Rewriting event_nids on conflict changes nothing when the hash stands for the same list. It is
  // there because DO NOTHING would return no row, and the caller needs the existing block's NID
  // from RETURNING.
  t.insertStateData =
      "INSERT INTO roomserver_state_block (state_block_hash, event_nids) VALUES ($1, $2) ON CONFLICT "
      "(state_block_hash) DO UPDATE SET event_nids=$2 RETURNING state_block_nid";
  // The conflict target is the hash alone, so a snapshot reused by a second room has its room_nid
  // overwritten. The update also makes RETURNING deliver the existing NID.
  t.insertState =
      "INSERT INTO roomserver_state_snapshots (state_snapshot_hash, room_nid, state_block_nids) VALUES ($1, $2, $3) "
      "ON CONFLICT (state_snapshot_hash) DO UPDATE SET room_nid=$2 RETURNING state_snapshot_nid";
  // Selects a constant because only the presence of a row matters; an absent one surfaces as
  // ErrNoRows.
  t.selectPreviousEventExists =
      "SELECT 1 FROM roomserver_previous_events WHERE previous_event_id = $1 AND previous_reference_sha256 = $2";
  t.selectRedactionInfoByRedactionEventID =
      "SELECT redaction_event_id, redacts_event_id, validated FROM roomserver_redactions WHERE redaction_event_id = $1";
  t.selectRedactionInfoByEventBeingRedacted =
      "SELECT redaction_event_id, redacts_event_id, validated FROM roomserver_redactions WHERE redacts_event_id = $1";
  // Matches no row for an unknown redaction, which SQL treats as success.
  t.markRedactionValidated = " UPDATE roomserver_redactions SET validated = $2 WHERE redaction_event_id = $1";
  // Keeps an existing membership as it is, including its target_local value, and makes repeated
  // inserts harmless.
  t.insertMembership =
      "INSERT INTO roomserver_membership (room_nid, target_nid, target_local) VALUES ($1, $2, $3) ON CONFLICT DO "
      "NOTHING";
  // Has no filter on forgotten and returns the column instead, so the caller can tell a forgotten
  // room from one without a row.
  t.selectMembershipFromRoomAndTarget =
      "SELECT membership_nid, event_nid, forgotten FROM roomserver_membership WHERE room_nid = $1 AND target_nid = $2";
  // Forgotten rows are filtered here and in the other list queries, so a member who forgot the
  // room is not counted among its members.
  t.selectMembershipsFromRoomAndMembership =
      "SELECT event_nid FROM roomserver_membership WHERE room_nid = $1 AND membership_nid = $2 and forgotten = false";
  t.selectLocalMembershipsFromRoomAndMembership =
      "SELECT event_nid FROM roomserver_membership WHERE room_nid = $1 AND membership_nid = $2 AND target_local = "
      "true and forgotten = false";
  t.selectMembershipsFromRoom = "SELECT event_nid FROM roomserver_membership WHERE room_nid = $1 and forgotten = false";
  t.selectLocalMembershipsFromRoom =
      "SELECT event_nid FROM roomserver_membership WHERE room_nid = $1 AND target_local = true and forgotten = false";
  // The membership is $1 and the user $2; both are numbers, so binding them the wrong way round
  // would run without an error and give wrong rooms.
  t.selectRoomsWithMembership =
      "SELECT room_nid FROM roomserver_membership WHERE membership_nid = $1 AND target_nid = $2 and forgotten = false";
  t.insertInviteEvent =
      "INSERT INTO roomserver_invites (invite_event_id, room_nid, target_nid, sender_nid, invite_event_json) VALUES "
      "($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING";
  // Retired invites stay stored and are excluded by the last condition.
  t.selectInviteActiveForUserInRoom =
      "SELECT invite_event_id, sender_nid FROM roomserver_invites WHERE target_nid = $1 AND room_nid = $2 AND NOT "
      "retired";
  // The sort gives a stable listing, which the other list queries here do not promise.
  t.selectAllPublished = "SELECT room_id FROM roomserver_published WHERE published = $1 ORDER BY room_id ASC";
  t.selectPublished = "SELECT published FROM roomserver_published WHERE room_id = $1";
  t.insertRoomAlias = "INSERT INTO roomserver_room_aliases (alias, room_id, creator_id) VALUES ($1, $2, $3)";
  t.selectRoomIDFromAlias = "SELECT room_id FROM roomserver_room_aliases WHERE alias = $1";
  t.selectAliasesFromRoomID = "SELECT alias FROM roomserver_room_aliases WHERE room_id = $1";
  t.selectCreatorIDFromAlias = "SELECT creator_id FROM roomserver_room_aliases WHERE alias = $1";
  t.deleteRoomAlias = "DELETE FROM roomserver_room_aliases WHERE alias = $1";
}

}  // namespace korvalin::roomserver::storage::tables
