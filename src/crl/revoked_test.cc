/*
 * Drives the cursor over generated CRLs: Revoked builds it, Next drains it, and the tests compare
 * chunk sizes, values and the done flag. They cover the count and byte limits, repeated and
 * overlong serials, the text of serials and reasons, and input that is no CRL. EncodedLen is
 * checked against the real JSON here, because the byte limit rests on it.
 */
#include "crl/revoked.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"
#include "crl/errors.h"
#include "testing/pki.h"

namespace corvane::crl {
namespace {

using testing::CRLEntryOptions;
using testing::CRLOptions;

DER MakeDER(const CRLOptions& o) {
  auto v = testing::MakeCRL(o);
  return std::make_shared<const std::string>(v.begin(), v.end());
}

RevokedEntries MustCursor(const DER& der) {
  auto cursor = Revoked(der);
  EXPECT_TRUE(cursor.has_value()) << (cursor ? "" : cursor.error().message());
  return std::move(*cursor);
}

// Serials are the hex numbers 1 to n. Padding uses '1' because leading zeros would be dropped from
// the serial's text and shorten it. A non-zero serial_digits must be at least the length of the
// longest number, as the subtraction is unsigned.
std::vector<CRLEntryOptions> Distinct(int n, int serial_digits = 0) {
  std::vector<CRLEntryOptions> out;
  for (int i = 1; i <= n; i++) {
    std::string hex = fmt::format("{:x}", i);
    if (serial_digits > 0) hex = std::string(serial_digits - hex.size(), '1') + hex;
    out.push_back({.serial_hex = hex});
  }
  return out;
}

std::vector<size_t> ChunkSizes(RevokedEntries& cursor, size_t max_entries, size_t max_bytes) {
  std::vector<size_t> sizes;
  // The guard ends the loop for a cursor that never reports done. A done flag that came one call
  // late would show as an extra 0 at the end of the sizes.
  for (int guard = 0; guard < 1000; guard++) {
    auto chunk = cursor.Next(max_entries, max_bytes);
    EXPECT_TRUE(chunk.has_value());
    if (!chunk) break;
    sizes.push_back(chunk->entries.size());
    if (chunk->done) break;
  }
  return sizes;
}

TEST(RevokedTest, ChunkEdges) {
  const DER big = MakeDER({.entries = Distinct(12000)});
  RevokedEntries cursor = MustCursor(big);
  EXPECT_EQ(cursor.Total(), 12000);
  // The count limit decides here: a serial has at most 4 digits, so an entry costs at most 86 + 4
  // + 1 = 91 bytes and 5000 of them stay below 786432.
  EXPECT_EQ(ChunkSizes(cursor, 5000, 786432), (std::vector<size_t>{5000, 5000, 2000}));

  // Reaching max_entries exactly with the last pending entry ends the listing.
  RevokedEntries exact = MustCursor(MakeDER({.entries = Distinct(10)}));
  EXPECT_EQ(ChunkSizes(exact, 5, 786432), (std::vector<size_t>{5, 5}));

  // An entry larger than max_bytes still comes, alone.
  RevokedEntries alone = MustCursor(MakeDER({.entries = Distinct(3)}));
  // Each entry costs 86 + 1 + 1 = 88 bytes, over the limit of 50.
  EXPECT_EQ(ChunkSizes(alone, 10, 50), (std::vector<size_t>{1, 1, 1}));
}

TEST(RevokedTest, ByteBudgetStopsBeforeTheEntryThatWouldExceedIt) {
  // Eight entries of EncodedLen 109 (23-character serials) cost 880; an entry of EncodedLen 120
  // (34 characters) would cost 121 more, 1001 in all.
  std::vector<CRLEntryOptions> entries = Distinct(8, 23);
  entries.push_back({.serial_hex = std::string(33, 'a') + "1"});
  RevokedEntries cursor = MustCursor(MakeDER({.entries = entries}));
  auto first = cursor.Next(100, 1000);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->entries.size(), 8u);
  EXPECT_EQ(first->entries[0].EncodedLen(), 109u);
  EXPECT_FALSE(first->done);
  // The ninth entry was read but not consumed by the first call, so it must come back here.
  auto second = cursor.Next(100, 1000);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_EQ(second->entries[0].EncodedLen(), 120u);
  EXPECT_TRUE(second->done);
}

// Four entries go in and two come out, while the parsed revoked_count still counts all four. Of
// the two entries for serial a, the earlier in the list wins, which its January date proves.
TEST(RevokedTest, DuplicatesOverlongSerialsAndEmptyCRL) {
  // The leading zero byte isn't part of the text, so this serial is exactly kMaxSerialText long
  // and is kept; the next one is two characters over and is skipped.
  const std::string serial64 = "00" + std::string(128, 'f');  // positive, 128 hex characters
  const std::string serial65 = std::string(130, 'e');         // 130 hex characters
  CRLOptions o;
  o.entries = {{.serial_hex = "0A", .revoked_at = base::Time::Date(2026, 1, 1)},
               {.serial_hex = serial65},
               {.serial_hex = "0A", .revoked_at = base::Time::Date(2026, 2, 2)},
               {.serial_hex = serial64}};
  const DER der = MakeDER(o);
  auto parsed = Parse(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->facts.revoked_count, 4);
  RevokedEntries cursor = MustCursor(der);
  EXPECT_EQ(cursor.Total(), 2);
  auto chunk = cursor.Next(5000, 786432);
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->entries.size(), 2u);
  EXPECT_EQ(chunk->entries[0].serial, "a");
  EXPECT_EQ(chunk->entries[0].revoked_at, base::Time::Date(2026, 1, 1));
  EXPECT_EQ(chunk->entries[1].serial, std::string(128, 'f'));
  EXPECT_TRUE(chunk->done);

  // With nothing pending, the very first chunk is empty and already done.
  RevokedEntries empty = MustCursor(MakeDER({}));
  EXPECT_EQ(empty.Total(), 0);
  auto none = empty.Next(5000, 786432);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());
  EXPECT_TRUE(none->done);
}

// Reason codes 0, 7 and 11 give no reason, and neither does a reason extension that holds an
// INTEGER; none of them fails the entry. An unknown extension is passed over even when critical.
TEST(RevokedTest, EntryValues) {
  const base::Time invalid_since = base::Time::Date(2025, 12, 24, 1, 2, 3);
  const std::vector<uint8_t> not_enumerated = {0x02, 0x01, 0x01};  // INTEGER 1
  struct Case {
    CRLEntryOptions entry;
    std::string serial;
    std::optional<std::string> reason;
    std::optional<base::Time> invalidity_date;
  };
  const std::vector<Case> cases = {
      {{.serial_hex = "00"}, "0", std::nullopt, std::nullopt},
      {{.serial_hex = "-05"}, "-5", std::nullopt, std::nullopt},
      {{.serial_hex = "-0100"}, "-100", std::nullopt, std::nullopt},
      {{.serial_hex = "0F", .reason = 1}, "f", "key_compromise", std::nullopt},
      {{.serial_hex = "10", .reason = 10}, "10", "aa_compromise", std::nullopt},
      {{.serial_hex = "11", .reason = 0}, "11", std::nullopt, std::nullopt},
      {{.serial_hex = "12", .reason = 7}, "12", std::nullopt, std::nullopt},
      {{.serial_hex = "13", .reason = 11}, "13", std::nullopt, std::nullopt},
      {{.serial_hex = "14", .extensions = {{.oid = "2.5.29.21", .value = not_enumerated}}},
       "14",
       std::nullopt,
       std::nullopt},
      {{.serial_hex = "15", .reason = 8, .invalidity_date = invalid_since},
       "15",
       "remove_from_crl",
       invalid_since},
      {{.serial_hex = "16",
        .extensions = {{.oid = "1.2.3.4", .critical = true, .value = {0x05, 0x00}}}},
       "16",
       std::nullopt,
       std::nullopt},
  };
  CRLOptions o;
  for (const Case& c : cases) o.entries.push_back(c.entry);
  RevokedEntries cursor = MustCursor(MakeDER(o));
  // Limits this wide put everything in one chunk. Entries come in CRL order, not in the sorted
  // order of serials_, so they can be matched to the cases by index.
  auto chunk = cursor.Next(100, 1 << 20);
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->entries.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const RevokedEntry& e = chunk->entries[i];
    EXPECT_EQ(e.serial, cases[i].serial);
    EXPECT_EQ(e.reason, cases[i].reason) << e.serial;
    EXPECT_EQ(e.invalidity_date, cases[i].invalidity_date) << e.serial;
    EXPECT_EQ(e.revoked_at, cases[i].entry.revoked_at);
    // The cases cover null and present values. Serial 15 has both a reason and a date: 86 + 2 + 13
    // + 18 = 119.
    EXPECT_EQ(e.EncodedLen(), base::json::Marshal(e).size()) << base::json::Marshal(e);
  }
}

// A DER one byte short, plain text and an empty string must all fail in Revoked, before Next can
// be called.
TEST(RevokedTest, MalformedDERMakesNoCursor) {
  const DER der = MakeDER({.entries = Distinct(3)});
  for (const std::string& bad :
       {der->substr(0, der->size() - 1), std::string("garbage"), std::string()}) {
    auto cursor = Revoked(std::make_shared<const std::string>(bad));
    ASSERT_FALSE(cursor.has_value());
    EXPECT_TRUE(cursor.error().Is(ErrNotCRL));
  }
}

}  // namespace
}  // namespace corvane::crl
