/*
 * Tests the transfer helpers. They cover file stamps turned into texts, date-times, system-time
 * records and packed DOS date-times, and transfer ids built from a counter and the DOS time. They
 * also cover per-direction slot tables kept in a tunnel context, rings of finished ids, and
 * fixed-size file-name fields. Fixture tests reset the shared transfer state around each test and
 * pin the clock, so expected texts, ids and ring positions are fixed.
 */
#include "velox/transfers.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "velox/velox_listener.h"

namespace {

// Only the date and time fields are set; the value-initialised rest stays zero, so whole-struct
// memcmp comparisons below are meaningful.
FileStamp Stamp(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s) {
  FileStamp st{};
  st.Year = y;
  st.Month = mo;
  st.Day = d;
  st.Hour = h;
  st.Minute = mi;
  st.Second = s;
  return st;
}

// Fails the current test if the date is not encodable, and then returns 0.
TDateTime Dt(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, 0, v));
  return v;
}

// 2015-01-05 09:05:07 UTC; an hour east of UTC.
constexpr int64_t kNowMs = 1420448707000;

class Transfers : public ::testing::Test {
 protected:
  // Resetting on both sides keeps the id counter and the rings from leaking between tests; the id
  // and ring tests expect to start at counter 1 and ring entry 1.
  void SetUp() override { ResetTransferShared(); }
  void TearDown() override { ResetTransferShared(); }
  platform::ManualClock clock_{kNowMs, 3600};
  // Members initialise in declaration order, so clock_ exists before this scope installs it for
  // the test's lifetime.
  platform::ScopedClock scoped_{&clock_};
};

TEST_F(Transfers, StampsAndTheirTexts) {
  const FileStamp s = Stamp(2015, 1, 5, 9, 5, 7);
  EXPECT_EQ(FileStampToText(s), "5 Jan 2015 9:05:07");
  // The local text uses the clock's one-hour offset, so 9:05:07 becomes 10:05:07, and it uses a
  // hyphenated layout.
  EXPECT_EQ(FileStampToLocalText(s), "5-Jan-2015 10:05:07");
  EXPECT_EQ(FileStampToText(Stamp(2015, 0, 5, 9, 5, 7)), "5 ??? 2015 9:05:07");
  EXPECT_EQ(FileStampToText(Stamp(2015, 13, 5, 9, 5, 7)), "5 ??? 2015 9:05:07");
  EXPECT_DOUBLE_EQ(FileStampToDateTime(s), Dt(2015, 1, 5, 9, 5, 7));
  EXPECT_DOUBLE_EQ(FileStampToLocalDateTime(s), Dt(2015, 1, 5, 10, 5, 7));
  // 9:05:07 minus 65 minutes is 8:00:07.
  EXPECT_DOUBLE_EQ(FileStampPlusMinutes(s, -65), Dt(2015, 1, 5, 8, 0, 7));

  // Year 1970 or less is the epoch, whatever the rest holds.
  EXPECT_DOUBLE_EQ(FileStampToDateTime(Stamp(1970, 99, 99, 99, 99, 99)), Dt(1970, 1, 1));
  EXPECT_DOUBLE_EQ(FileStampToDateTime(Stamp(0, 0, 0, 0, 0, 0)), Dt(1970, 1, 1));
  // No such date or time: now.
  clock_.SetUtcMs(kNowMs + 3000);
  EXPECT_DOUBLE_EQ(FileStampToDateTime(Stamp(2015, 13, 5, 9, 5, 7)), Dt(2015, 1, 5, 9, 5, 10));
  EXPECT_DOUBLE_EQ(FileStampToDateTime(Stamp(2015, 2, 30, 9, 5, 7)), Dt(2015, 1, 5, 9, 5, 10));
  EXPECT_DOUBLE_EQ(FileStampToDateTime(Stamp(2015, 2, 3, 24, 0, 0)), Dt(2015, 1, 5, 9, 5, 10));

  // Round trips through the system-time record and the date-time.
  const type_SystemTime t = FileStampToSystemTime(s);
  EXPECT_EQ(t.DayOfWeek, 2);  // a Monday
  EXPECT_EQ(t.Milliseconds, 0);
  const FileStamp back = SystemTimeToFileStamp(t);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  // An invalid date yields DayOfWeek 0.
  EXPECT_EQ(FileStampToSystemTime(Stamp(2015, 2, 30, 0, 0, 0)).DayOfWeek, 0);
  const FileStamp fromDt = DateTimeToFileStamp(Dt(2015, 1, 5, 9, 5, 7));
  EXPECT_EQ(std::memcmp(&fromDt, &s, sizeof s), 0);
  // A value that is no date: now.
  const FileStamp now = DateTimeToFileStamp(1e12);
  EXPECT_EQ(FileStampToText(now), "5 Jan 2015 9:05:10");
  EXPECT_EQ(FileStampToText(NowFileStamp()), "5 Jan 2015 9:05:10");
}

TEST_F(Transfers, DosDateTime) {
  struct Case {
    TDateTime value;
    uint32_t dos;
  } cases[] = {
      {Dt(1979, 12, 31, 23, 59, 59), 0},
      {Dt(2100, 1, 1), 0},
      {Dt(1980, 1, 1, 0, 0, 1), 0x00210000},
      {Dt(1980, 1, 1, 0, 0, 2), 0x00210001},
      {Dt(2015, 1, 5, 9, 5, 7), (35u << 25 | 1u << 21 | 5u << 16) | (9u << 11 | 5u << 5 | 3u)},
      {Dt(2099, 12, 31, 23, 59, 58), (119u << 25 | 12u << 21 | 31u << 16) | (23u << 11 | 59u << 5 | 29u)},
  };
  // The packing is (year-1980)<<25 | month<<21 | day<<16 | hour<<11 | minute<<5 | seconds/2. For
  // 2015-01-05 9:05:07 that gives 35, 1, 5, 9, 5 and 3. Dates before 1980 or from 2100 give 0, and
  // odd seconds round down, so 0:00:01 packs like 0:00:00.
  for (const Case& c : cases) EXPECT_EQ(DateTimeToDosDateTime(c.value), c.dos) << c.value;
}

TEST_F(Transfers, TransferIdsDifferInTheCounterAndWrap) {
  // The low 32 bits of an id hold the DOS time as a signed 32-bit value, and the counter sits
  // above them.
  const int64_t dos = static_cast<int32_t>(DateTimeToDosDateTime(Dt(2015, 1, 5, 9, 5, 7)));
  const int64_t a = NewTransferId();
  const int64_t b = NewTransferId();
  EXPECT_EQ(a, (int64_t{1} << 32) + dos);
  EXPECT_EQ(b - a, int64_t{1} << 32);
  // The counter is 16 bits wide. Ids 3 to 65535 use it up, so the next id has counter 0 and equals
  // the bare DOS time.
  for (int i = 3; i <= 65535; ++i) NewTransferId();
  EXPECT_EQ(NewTransferId(), dos);  // the counter wrapped to 0
  EXPECT_EQ(NewTransferId(), (int64_t{1} << 32) + dos);
}

// Four threads take 2000 ids each while also touching both rings. Because 8000 is below the wrap,
// any duplicate would show a race.
TEST_F(Transfers, TransferIdsFromManyThreadsAreUnique) {
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g] {
      for (int i = 0; i < 2000; ++i) {
        g.push_back(NewTransferId());
        RememberDoneId_StoC(g.back());
        FindDoneId_CtoS(g.back());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 8000u);
}

class SlotTables : public Transfers {
 protected:
  SlotTables() : server_(VeloxProfile(), "", false), context_(nullptr, server_) {}
  static type_VeloxFile_details Details(int64_t id) {
    type_VeloxFile_details d{};
    d.TransferId = id;
    return d;
  }
  TunnelServer server_;
  TunnelContext context_;
};

// Slots are numbered from 1, and 0 means none. Here the id in slot i is 100+i.
TEST_F(SlotTables, FullTablesAndOverwrite) {
  for (int i = 1; i <= kFileActionSlots; ++i) {
    EXPECT_EQ(AllocFileAction_StoC(Details(100 + i), &context_), i);
    EXPECT_EQ(AllocFileAction_CtoS(Details(100 + i), &context_), i);
  }
  EXPECT_EQ(AllocFileAction_StoC(Details(999), &context_), 0);
  EXPECT_EQ(AllocFileAction_CtoS(Details(999), &context_), 0);
  // An id already held is overwritten in place (server to client only).
  type_VeloxFile_details again = Details(120);
  again.State = 4;
  EXPECT_EQ(AllocFileAction_StoC(again, &context_), 20);
  // Unary plus promotes the field to an integer before comparing.
  EXPECT_EQ(+FileAction_StoC(context_, 20).State, 4u);
  // The client-to-server table does not look for an existing id, and it is full.
  EXPECT_EQ(AllocFileAction_CtoS(Details(120), &context_), 0);

  // The client-to-server ids end at 100 plus the slot count, so 151 is not held.
  EXPECT_EQ(FindFileAction_StoC(&context_, 150), 50);
  EXPECT_EQ(FindFileAction_CtoS(&context_, 151), 0);
  // A freed slot is the next one filled.
  EXPECT_EQ(FreeFileAction_CtoS(&context_, 107), 7);
  EXPECT_EQ(FindDoneId_CtoS(107), 1);
  EXPECT_EQ(FindDoneId_StoC(107), 0);
  EXPECT_EQ(AllocFileAction_CtoS(Details(777), &context_), 7);

  // No context: nothing.
  EXPECT_EQ(AllocFileAction_StoC(Details(1), nullptr), 0);
  EXPECT_EQ(FindFileAction_StoC(nullptr, 101), 0);
  EXPECT_EQ(FreeFileAction_StoC(nullptr, 101), 0);
}

TEST_F(SlotTables, FreeingPutsEveryFreedSlotIntoTheRing) {
  // Two slots with one id (the client-to-server table does not search).
  AllocFileAction_CtoS(Details(5), &context_);
  AllocFileAction_CtoS(Details(6), &context_);
  AllocFileAction_CtoS(Details(5), &context_);
  // Freeing id 5 empties both slots 1 and 3 and reports the last one.
  EXPECT_EQ(FreeFileAction_CtoS(&context_, 5), 3);
  EXPECT_EQ(FindFileAction_CtoS(&context_, 5), 0);
  EXPECT_EQ(FindFileAction_CtoS(&context_, 6), 2);
  EXPECT_EQ(FindDoneId_CtoS(5), 1);
  // Entry 2 holds it too; entry 3 is the next one: a new id lands there.
  RememberDoneId_CtoS(9);
  // Ring entries 1 and 2 took the two freed copies of 5.
  EXPECT_EQ(FindDoneId_CtoS(9), 3);

  // An id no slot holds: 0, the ring untouched.
  EXPECT_EQ(FreeFileAction_StoC(&context_, 42), 0);
  EXPECT_EQ(FindDoneId_StoC(42), 0);
}

TEST_F(SlotTables, IdZeroIsNoTransfer) {
  // Free slots hold id 0: a record naming 0 must find none, and freeing it
  // must neither fill the ring nor report a slot.
  AllocFileAction_StoC(Details(5), &context_);
  EXPECT_EQ(FindFileAction_StoC(&context_, 0), 0);
  EXPECT_EQ(FreeFileAction_StoC(&context_, 0), 0);
  RememberDoneId_StoC(77);
  EXPECT_EQ(FindDoneId_StoC(77), 1);  // the ring's first entry was still next
}

TEST_F(Transfers, TheFiftyFirstFinishedIdOverwritesEntryOne) {
  // The ring holds 50 entries and wraps back to entry 1.
  for (int64_t id = 1; id <= 50; ++id) RememberDoneId_StoC(id);
  EXPECT_EQ(FindDoneId_StoC(1), 1);
  EXPECT_EQ(FindDoneId_StoC(50), 50);
  RememberDoneId_StoC(51);
  EXPECT_EQ(FindDoneId_StoC(1), 0);
  EXPECT_EQ(FindDoneId_StoC(51), 1);
  RememberDoneId_StoC(52);
  EXPECT_EQ(FindDoneId_StoC(52), 2);
}

TEST(NameFields, FillTheFieldOrAreCut) {
  type_FileNameAmongFarm_puny field;
  const std::string exact(264, 'a');
  PutFileName(field, exact);
  // Exactly 264 bytes fill the field and leave no room for a terminator.
  EXPECT_EQ(field[263], 'a');  // no terminating zero
  EXPECT_EQ(GetFileName(field), exact);
  PutFileName(field, std::string(265, 'b'));
  // Longer names are cut to 263 bytes plus a zero.
  EXPECT_EQ(GetFileName(field), std::string(263, 'b'));
  EXPECT_EQ(field[263], '\0');
  // Punycode on the wire, UTF-8 and "/" when read.
  PutFileName(field, "C:\\Daten\\Grüße.txt");
  // The stored form is Punycode, so no raw "ü" appears, and reading turns backslashes into "/".
  EXPECT_EQ(GetText(field).find("ü"), std::string::npos);
  EXPECT_EQ(GetFileName(field), "C:/Daten/Grüße.txt");
}

}  // namespace
