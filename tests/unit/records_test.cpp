/*
 * Tests the record layer: RFC 3339 timestamps, the strict string-array parser behind the tags and
 * attachments columns, the JSON writers for fragments and assets, the shared fragment query, and
 * insert_fragment and get_fragment on a live store. The RecordsTest helpers each take the store
 * lock for one call and release it before returning. This matters because insert_fragment takes
 * the same lock itself.
 */
#include <gtest/gtest.h>

#include <regex>

#include "db/records.h"
#include "support/store_fixture.h"

namespace fw {
namespace {

// tm_year counts from 1900 and tm_mon from zero, so 2 is March.
TEST(TimestampTest, FractionDigitsAndOffset) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 3;
    struct Case {
        long nanos;
        long gmtoff;
        const char* out;
    };
    // Nanoseconds are cut to 3, 6 or 9 digits, whichever is the shortest that loses nothing. So
    // 120000000 gives ".120", 123456000 gives ".123456" and 123456700 keeps all nine, while 0
    // gives no fraction. The offset in seconds becomes hours and minutes: -(3*3600+30*60) = -12600
    // gives "-03:30".
    const Case cases[] = {
        {0, 8 * 3600, "2024-03-09T07:05:03+08:00"},
        {120000000, 0, "2024-03-09T07:05:03.120+00:00"},
        {1000000, -(3 * 3600 + 30 * 60), "2024-03-09T07:05:03.001-03:30"},
        {123456000, 5 * 3600 + 45 * 60, "2024-03-09T07:05:03.123456+05:45"},
        {1000, 0, "2024-03-09T07:05:03.000001+00:00"},
        {123456700, 3600, "2024-03-09T07:05:03.123456700+01:00"},
        {1, -12 * 3600, "2024-03-09T07:05:03.000000001-12:00"},
        {999999999, 14 * 3600, "2024-03-09T07:05:03.999999999+14:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rfc3339(t, c.nanos, c.gmtoff), c.out);

    // Second 60 is passed through unchanged rather than rolled into the next minute.
    t.tm_sec = 60;  // a leap second is written as second 60
    EXPECT_EQ(format_rfc3339(t, 0, 0), "2024-03-09T07:05:60+00:00");
}

TEST(TimestampTest, NowIsLocalTimeWithOffset) {
    // The fraction may be absent or have 3, 6 or 9 digits. The offset is always written, even for
    // UTC.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)");
    const std::string a = now_rfc3339();
    const std::string b = now_rfc3339();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    // Only the first 19 characters, up to the seconds, are compared, since the fraction length can
    // differ between the two calls.
    EXPECT_LE(a.substr(0, 19), b.substr(0, 19));
    const std::time_t secs = std::time(nullptr);
    std::tm local{};
    localtime_r(&secs, &local);
    char year[8];
    std::strftime(year, sizeof year, "%Y", &local);
    EXPECT_EQ(a.substr(0, 4), year);
}

TEST(StringArrayTest, ParsesOnlyArraysOfStrings) {
    using L = std::vector<std::string>;
    struct Case {
        const char* in;
        std::optional<L> out;
    };
    const Case cases[] = {
        {"[]", L{}},
        {" [ \"a\" , \"b\" ] ", L{"a", "b"}},
        {R"(["想法","\u60f3\n\"\\\/"])", L{"想法", "想\n\"\\/"}},
        {R"(["\ud83d\ude00"])", L{"\xF0\x9F\x98\x80"}},
        {R"(["a",1])", std::nullopt},
        {R"(["a",])", std::nullopt},
        {R"(["a"] x)", std::nullopt},
        {R"({"a":1})", std::nullopt},
        {R"(["\ud83d"])", std::nullopt},
        {R"(["\x"])", std::nullopt},
        {"[\"tab\there\"]", std::nullopt},
        {"[\"\xFF\"]", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_string_array(c.in), c.out) << c.in;
}

TEST(RecordJsonTest, KeysInFieldOrderAndTextUnescaped) {
    Fragment f;
    f.id = 7;
    f.content = "第一行\n\"引用\"";
    f.source_type = "none";
    f.tags = {"标签", "b"};
    f.attachments = {"attachments/2024-03/a.png"};
    f.created_at = "c";
    f.updated_at = "u";
    // Keys follow the struct's field order. Newlines and quotes are escaped, while non-ASCII text
    // is written as is. An empty asset_id and asset_name become null.
    EXPECT_EQ(fragment_json(f),
              R"({"id":7,"content":"第一行\n\"引用\"","source_url":"","source_type":"none",)"
              R"("tags":["标签","b"],"attachments":["attachments/2024-03/a.png"],"asset_id":null,)"
              R"("asset_name":null,"created_at":"c","updated_at":"u"})");
    // The smallest int64 must survive the write and parse exactly.
    f.asset_id = -9223372036854775807LL - 1;
    f.asset_name = "资产";
    f.tags.clear();
    f.attachments.clear();
    const auto parsed = Json::parse(fragment_list_json({f, f}));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1]["asset_id"].get<std::int64_t>(), f.asset_id);
    EXPECT_EQ(parsed[1]["asset_name"], "资产");
    EXPECT_EQ(parsed[1]["tags"], Json::array());

    Asset a{3, "名", "", 12, "t", true};
    // The output shows the aggregate order: id, name, summary, count, updated_at, locked.
    EXPECT_EQ(asset_json(a), R"({"id":3,"name":"名","summary":"","count":12,"updated_at":"t","locked":true})");
    EXPECT_EQ(asset_list_json({}), "[]");
    EXPECT_EQ(fragment_list_json({}), "[]");
}

TEST(RecordJsonTest, SharedQueryText) {
    const std::string q = FRAGMENT_SELECT;
    // The column order fixes the read indices: content is 1, tags 4, a.name 6 and updated_at 8, as
    // the error texts further down show.
    EXPECT_EQ(q.rfind("\nSELECT f.id, f.content, f.source_url, f.source_type, f.tags, f.asset_id, "
                      "a.name, f.created_at, f.updated_at, f.attachments",
                      0),
              0u);
    EXPECT_NE(q.find("FROM fragments f"), std::string::npos);
    // 39 is the length of the join text, which must be the query's very end.
    EXPECT_EQ(q.substr(q.size() - 39), "LEFT JOIN assets a ON a.id = f.asset_id");
}

class RecordsTest : public StoreFixture {
protected:
    // Runs SQL straight on the connection (the test holds no other lock).
    void exec(const std::string& sql) {
        auto g = db->lock();
        ASSERT_TRUE(g.ok());
        auto st = g->conn().execute_batch(sql.c_str());
        ASSERT_TRUE(st.ok()) << st.error();
    }
    std::int64_t count(const char* sql) {
        auto g = db->lock();
        auto stmt = g->conn().prepare(sql);
        EXPECT_TRUE(stmt.ok());
        EXPECT_TRUE(stmt->step().ok());
        // Reads the first column of the first row, so the query must return a row.
        return *stmt->column_int(0);
    }
    Result<Fragment> get(std::int64_t id) {
        auto g = db->lock();
        return get_fragment(g->conn(), id);
    }
};

TEST_F(RecordsTest, InsertFillsDefaultsAndReadsBack) {
    NewFragment nf;
    nf.content = "";
    nf.tags = {"中文标签", "a\"b"};
    auto f = insert_fragment(nf, *db);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->content, "");
    EXPECT_EQ(f->source_url, "");
    EXPECT_EQ(f->source_type, "none");
    EXPECT_EQ(f->tags, nf.tags);
    EXPECT_TRUE(f->attachments.empty());
    EXPECT_FALSE(f->asset_id.has_value());
    EXPECT_FALSE(f->asset_name.has_value());
    // A new fragment gets the same timestamp for created and updated.
    EXPECT_EQ(f->created_at, f->updated_at);

    // Stored as compact JSON with the characters as they are.
    auto g = db->lock();
    auto stmt = g->conn().prepare("SELECT tags, attachments, source_url, source_type FROM fragments");
    ASSERT_TRUE(stmt.ok() && stmt->step().ok());
    // Compact JSON: no spaces, Chinese characters raw, only the quote escaped.
    EXPECT_EQ(stmt->column_view(0), R"(["中文标签","a\"b"])");
    EXPECT_EQ(stmt->column_view(1), "[]");
    EXPECT_EQ(stmt->column_view(2), "");
    EXPECT_EQ(stmt->column_view(3), "none");
}

TEST_F(RecordsTest, FilingTouchesTheAssetWithTheSameTimestamp) {
    exec("INSERT INTO assets (id, name, created_at, updated_at) VALUES (5, 'A', 'old', 'old');"
         "INSERT INTO assets (id, name, created_at, updated_at) VALUES (6, 'B', 'old', 'old');");
    NewFragment nf;
    nf.content = "x";
    nf.source_url = "https://example.org/";
    nf.source_type = "article";
    nf.attachments = std::vector<std::string>{"attachments/2024-01/p.png"};
    nf.asset_id = 5;
    auto f = insert_fragment(nf, *db);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->asset_id, 5);
    EXPECT_EQ(f->asset_name, "A");
    EXPECT_EQ(f->source_url, "https://example.org/");
    EXPECT_EQ(f->source_type, "article");
    EXPECT_EQ(f->attachments, *nf.attachments);
    auto g = db->lock();
    auto stmt = g->conn().prepare("SELECT updated_at FROM assets ORDER BY id");
    ASSERT_TRUE(stmt.ok() && *stmt->step());
    // Only the asset the fragment is filed under takes the fragment's created_at. Asset 6 keeps
    // "old".
    EXPECT_EQ(stmt->column_view(0), f->created_at);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_view(0), "old");
}

TEST_F(RecordsTest, UnknownAssetStoresNothing) {
    NewFragment nf;
    nf.content = "x";
    nf.asset_id = 99;
    auto f = insert_fragment(nf, *db);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "FOREIGN KEY constraint failed");
    // The failed foreign key leaves no fragment row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM fragments"), 0);
}

TEST_F(RecordsTest, DamagedListsReadEmptyAndMissingRowsFail) {
    exec("INSERT INTO fragments (id, content, tags, attachments, created_at, updated_at) VALUES"
         " (1, 'a', 'not json', '[\"x\",2]', 'c', 'u'),"
         " (2, 'b', '[\"t\"] trailing', '{}', 'c', 'u');");
    // Damaged list text (not JSON, a non-string element, trailing text, an object) reads as an
    // empty list, and the rest of the row still loads.
    for (std::int64_t id : {1, 2}) {
        auto f = get(id);
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_TRUE(f->tags.empty());
        EXPECT_TRUE(f->attachments.empty());
        EXPECT_EQ(f->created_at, "c");
    }
    auto none = get(3);
    ASSERT_FALSE(none.ok());
    // A missing id is an error with this text, not an empty fragment.
    EXPECT_EQ(none.error(), "Query returned no rows");
}

TEST_F(RecordsTest, UnreadableColumnsFailWithTheAccessLayerText) {
    // Bytes that are no UTF-8, and a blob where text belongs.
    exec("INSERT INTO fragments (id, content, created_at, updated_at) VALUES"
         " (1, CAST(X'61FF62' AS TEXT), 'c', 'u'), (2, 'ok', 'c', X'00');"
         "INSERT INTO fragments (id, content, tags, created_at, updated_at) VALUES"
         " (3, 'ok', CAST(X'5B22FF225D' AS TEXT), 'c', 'u');");
    // The error index is the column's position in the fragment query: 1 for content, 8 for
    // updated_at, 4 for tags.
    auto bad_text = get(1);
    ASSERT_FALSE(bad_text.ok());
    EXPECT_EQ(bad_text.error(),
              "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 1");
    auto blob = get(2);
    ASSERT_FALSE(blob.ok());
    EXPECT_EQ(blob.error(), "Invalid column type Blob at index: 8, name: updated_at (expected Text)");
    auto bad_tags = get(3);
    ASSERT_FALSE(bad_tags.ok());
    EXPECT_NE(bad_tags.error().find("index: 4"), std::string::npos) << bad_tags.error();
}

TEST_F(RecordsTest, InsertUnderPoisonedLockFails) {
    // Throwing while the guard is held poisons the lock. The guard is released as the stack
    // unwinds, yet every later insert must then fail with kPoisonedText.
    try {
        auto g = db->lock();
        throw 1;
    } catch (int) {
    }
    NewFragment nf;
    nf.content = "x";
    auto f = insert_fragment(nf, *db);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), kPoisonedText);
}

}  // namespace
}  // namespace fw
