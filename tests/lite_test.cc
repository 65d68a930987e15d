// The database object against the real engine.
#include <gtest/gtest.h>

#include <regex>

#include "lite/ULite.h"
#include "tests/support.h"

namespace {

using namespace testing_support;

std::u16string Wide(const std::string& path) {
  return platform::NarrowToWide(path);
}

TEST(SqlQuote, DoublesApostrophesInsideApostrophes) {
  // Only apostrophes are doubled: a'b becomes 'a''b', a single one becomes four, and double quotes
  // and brackets pass unchanged. Empty text still gets its two outer apostrophes.
  struct Case {
    std::u16string text, expected;
  } cases[] = {
      {u"", u"''"},         {u"'", u"''''"},
      {u"a'b", u"'a''b'"},  {u"it's 'x'", u"'it''s ''x'''"},
      {u"\"[]", u"'\"[]'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ULite::SqlQuote(c.text), c.expected);
}

class LiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ULite::Start(testing_support::Real(), dir / "db.dll");
  }
  void TearDown() override { ULite::Stop(); }

  // Attaches a handler that records every notification.
  void Listen(ULite::TLite& db) {
    // The handler keeps the address of db, so the object must stay where it is while the handler
    // is attached. The notes belong to the fixture and outlive it.
    db.OnMessage = [this, &db](URoot::TRoot& sender,
                               const std::u16string& text) {
      EXPECT_EQ(&sender, &db);
      notes.push_back(text);
    };
  }

  TempDir dir;
  std::vector<std::u16string> notes;
};

TEST_F(LiteTest, NewDatabaseGetsTheWholeMetaTable) {
  const std::string path = dir / "new.db";
  {
    const ULite::TLite db(Wide(path),
                          ULite::LiteContext::Current(testing_support::Real()));
    EXPECT_TRUE(db.Opened());
  }
  const Rows meta = Query(path, "SELECT rowid, value FROM meta");
  ASSERT_EQ(meta.size(), 6u);
  const char* keys[] = {"me",    "generator", "version",
                        "build", "uuid",      "db.uuid"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(meta[i][0], keys[i]);
  EXPECT_EQ(meta[0][1], KESTREL_PUBLISHER);
  EXPECT_EQ(meta[1][1], platform::ExecutableName());
  EXPECT_EQ(meta[2][1], "0.0.0.0");
  EXPECT_TRUE(std::regex_match(
      meta[3][1],
      std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}.?[0-9]{2}.?[0-9]{2}")))
      << meta[3][1];
  EXPECT_EQ(meta[4][1], ULite::LiteUID);
  EXPECT_TRUE(std::regex_match(meta[5][1], std::regex("[0-9]{40}")));
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), Rows{{"ok"}});
  // Built under another name and moved into place: nothing else is left.
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "new.db"}));

  {
    const ULite::TLite other(
        Wide(dir / "other.db"),
        ULite::LiteContext::Current(testing_support::Real()));
  }
  EXPECT_NE(
      Query(dir / "other.db", "SELECT value FROM meta WHERE rowid='db.uuid'"),
      Query(path, "SELECT value FROM meta WHERE rowid='db.uuid'"));
}

TEST_F(LiteTest, ExistingFileIsOpenedAndNeverWritten) {
  const std::string path = dir / "kestrel.db";
  const std::string plain_table = [&] {
    WriteFile(dir / "plain.db", "");
    Query(dir / "plain.db", "CREATE TABLE t (x)");
    return ReadFile(dir / "plain.db");
  }();
  for (const std::string& bytes :
       {std::string(), std::string("just text\n"), plain_table}) {
    WriteFile(path, bytes);
    {
      const ULite::TLite db(
          Wide(path), ULite::LiteContext::Current(testing_support::Real()));
      EXPECT_TRUE(db.Opened());
    }
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

TEST_F(LiteTest, NoNewDatabaseWhileTheInstallationUIDIsUnknown) {
  const std::string path = dir / "kestrel.db";
  {
    const ULite::TLite db(Wide(path),
                          {&testing_support::Real(), ULite::LiteKernel.get(),
                           ULite::kFailureUID});
    EXPECT_FALSE(db.Opened());
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"db.dll"});
}

TEST_F(LiteTest, MissingDirectoriesAreCreated) {
  const std::string path = dir / "a/b/c/kestrel.db";
  {
    const ULite::TLite db(Wide(path),
                          ULite::LiteContext::Current(testing_support::Real()));
  }
  EXPECT_EQ(Query(path, "SELECT count(*) FROM meta"), Rows{{"6"}});
}

TEST_F(LiteTest, ApostropheInAValueIsStoredOnce) {
  const std::string path = dir / "kestrel.db";
  ULite::TLite db(Wide(path),
                  ULite::LiteContext::Current(testing_support::Real()));
  EXPECT_TRUE(db.Exec(u"INSERT INTO [meta] VALUES('note'," +
                      ULite::SqlQuote(u"it's") + u");"));
  EXPECT_EQ(Query(path, "SELECT value FROM meta WHERE rowid='note'"),
            Rows{{"it's"}});
}

TEST_F(LiteTest, MemoryDatabaseGetsAFreshMetaEveryTime) {
  for (int round = 0; round < 2; ++round) {
    ULite::TLite db(u":memory:",
                    ULite::LiteContext::Current(testing_support::Real()));
    ASSERT_TRUE(db.Opened());
    // Every key is there already, so inserting it again fails.
    for (const char16_t* key :
         {u"me", u"generator", u"version", u"build", u"uuid", u"db.uuid"})
      EXPECT_FALSE(db.Exec(std::u16string(u"INSERT INTO [meta] VALUES('") +
                           key + u"','x');"));
    EXPECT_TRUE(db.Exec(u"INSERT INTO [meta] VALUES('extra','x');"));
  }
}

TEST_F(LiteTest, ExecReportsEachOutcome) {
  ULite::TLite db(u":memory:",
                  ULite::LiteContext::Current(testing_support::Real()));
  Listen(db);

  EXPECT_TRUE(db.Exec(u"CREATE TABLE t (x);"));
  EXPECT_EQ(notes.back(), u"OK");
  EXPECT_EQ(db.LastLog(), "CREATE TABLE t (x);\r\n");
  EXPECT_FALSE(db.LastFailed());

  EXPECT_FALSE(db.Exec(u"CREATE TABLE;"));
  const std::string error = platform::WideToNarrow(notes.back());
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  EXPECT_EQ(db.LastLog(), "CREATE TABLE;\r\n" + error);
  EXPECT_TRUE(db.LastFailed());

  // The handler still sees the previous statement's log.
  db.OnMessage = [&](URoot::TRoot&, const std::u16string&) {
    EXPECT_EQ(db.LastLog(), "CREATE TABLE;\r\n" + error);
  };
  EXPECT_TRUE(db.Exec(u"SELECT 1;"));
}

TEST_F(LiteTest, DuplicateKeyFailsAndKeepsTheRow) {
  const std::string path = dir / "kestrel.db";
  std::string uid;
  {
    ULite::TLite db(Wide(path),
                    ULite::LiteContext::Current(testing_support::Real()));
    Listen(db);
    uid = Query(path, "SELECT value FROM meta WHERE rowid='uuid'")[0][0];
    EXPECT_FALSE(db.Exec(u"INSERT INTO [meta] VALUES('uuid','changed');"));
    EXPECT_NE(platform::WideToNarrow(notes.back()).find("UNIQUE"),
              std::string::npos);
  }
  EXPECT_EQ(Query(path, "SELECT value FROM meta WHERE rowid='uuid'"),
            Rows{{uid}});
}

TEST_F(LiteTest, DatabaseThatCannotBeOpenedRefusesEveryStatement) {
  WriteFile(dir / "plain", "");
  MakeDirectory(dir / "taken.db");
  for (const std::string& path : {dir / "plain/kestrel.db", dir / "taken.db"}) {
    ULite::TLite db(Wide(path),
                    ULite::LiteContext::Current(testing_support::Real()));
    Listen(db);
    EXPECT_FALSE(db.Opened());
    EXPECT_FALSE(db.Exec(u"SELECT 1;"));
    EXPECT_EQ(notes.back(), u"Cannot open database.");
    EXPECT_EQ(db.LastLog(), "");
    EXPECT_FALSE(db.LastFailed());
  }
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"db.dll", "plain", "taken.db"}));
}

TEST_F(LiteTest, WithoutTheEngineNothingIsOpenedOrWritten) {
  ULite::Stop();  // no engine loader at all
  const std::string path = dir / "kestrel.db";
  {
    ULite::TLite db(Wide(path),
                    ULite::LiteContext::Current(testing_support::Real()));
    Listen(db);
    EXPECT_FALSE(db.Opened());
    EXPECT_FALSE(db.Exec(u"SELECT 1;"));
    EXPECT_EQ(notes, std::vector<std::u16string>{u"Cannot load db.dll."});
  }
  // An engine library file that does not load is the same.
  TempDir other;
  WriteFile(other / "db.dll", "not a library");
  ULite::Start(testing_support::Real(), other / "db.dll");
  {
    ULite::TLite db(Wide(path),
                    ULite::LiteContext::Current(testing_support::Real()));
    EXPECT_FALSE(db.Opened());
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
