/*
 * Exercises the fragment and asset commands end to end on a store the fixture opens in a temporary
 * data folder. Commands go through the fixture's ok, fails and call helpers, while exec and scalar
 * reach past them to run SQL directly on the same locked connection, so a test can plant rows,
 * fake times or damage stored text. Several tests run table-driven cases in order on one store, so
 * each case sees what the ones before it left behind. The list tests also watch state.kept_list,
 * the reply kept between list calls, and check each answer against a full read through
 * list_fragments and fragment_list_json.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "main/fragments.h"
#include "support/subprocess.h"
#include "support/store_fixture.h"

extern char** environ;

namespace fw {
namespace {

// Helpers over StoreFixture that turn command replies into id vectors and give raw SQL access to
// the store under the same lock that the commands take.
class FragmentsTest : public StoreFixture {
protected:
    // Because gtest's ASSERT returns only from the function it is in, a failing statement ends
    // this helper and the test goes on, with the failure recorded.
    void exec(const std::string& sql) {
        auto g = db->lock();
        ASSERT_TRUE(g.ok());
        auto st = g->conn().execute_batch(sql.c_str());
        ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
    }
    // The first column of the first row of `sql`, as text ("<none>" without a row).
    std::string scalar(const std::string& sql) {
        // The lock guard is held to the end of the function, so the statement is stepped and read
        // before another command can take the connection.
        auto g = db->lock();
        auto stmt = g->conn().prepare(sql);
        EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error());
        // A statement that fails to prepare gives "<error>", which no expected value in these
        // tests equals, so the mismatch shows next to the failed EXPECT.
        if (!stmt.ok()) return "<error>";
        auto row = stmt->step();
        if (!row.ok() || !*row) return "<none>";
        return stmt->is_null(0) ? "<null>" : std::string(stmt->column_view(0));
    }
    // The assetId key is set only for a non-null asset, so an unfiled add sends no key at all
    // rather than a null.
    std::int64_t add(const std::string& content, Json tags = Json::array(), Json asset = nullptr) {
        Json args{{"content", content}, {"tags", std::move(tags)}};
        if (!asset.is_null()) args["assetId"] = asset;
        return ok("add_fragment", args)["id"].get<std::int64_t>();
    }
    // create_asset answers with the existing asset when the name is already taken, so calling this
    // twice with one name yields the same id.
    std::int64_t asset(const std::string& name) { return ok("create_asset", {{"name", name}})["id"]; }
    // Keeps reply order, so comparisons against these vectors check ordering as well as
    // membership.
    std::vector<std::int64_t> ids_of(const Json& list) {
        std::vector<std::int64_t> out;
        for (const auto& f : list) out.push_back(f["id"]);
        return out;
    }
    std::vector<std::int64_t> listed(const std::string& filter) {
        return ids_of(ok("list_fragments", {{"filter", filter}}));
    }
    std::vector<std::int64_t> found(const std::string& q) { return ids_of(ok("search_fragments", {{"q", q}})); }
    // Sets the stored times so that ordering does not depend on the clock.
    void set_times(std::int64_t id, const std::string& table, const std::string& created,
                   const std::string& updated) {
        // The stamps are spliced into the SQL as quoted literals; the tests pass only fixed text
        // such as "2024-01-01T00:00:04+08:00", and the second stamp is often "x" to show that it
        // plays no part in ordering.
        exec("UPDATE " + table + " SET created_at = '" + created + "', updated_at = '" + updated +
             "' WHERE id = " + std::to_string(id));
    }
};

TEST_F(FragmentsTest, AddReplyIsTheStoredFragment) {
    const auto a = asset("读书");
    // Marking the asset 'old' first lets the check below show that filing a fragment sets the
    // asset's time to the fragment's creation time.
    exec("UPDATE assets SET updated_at = 'old'");
    const Json f = ok("add_fragment", {{"content", "第一条 #想法"},
                                       {"sourceUrl", "https://example.org/x"},
                                       {"sourceType", "article"},
                                       {"tags", {"想法", "想法", " b "}},
                                       {"attachments", {"attachments/2024-05/a.png"}},
                                       {"assetId", a}});
    EXPECT_EQ(f["content"], "第一条 #想法");
    EXPECT_EQ(f["tags"], Json({"想法", "想法", " b "}));
    EXPECT_EQ(f["asset_id"], a);
    EXPECT_EQ(f["asset_name"], "读书");
    EXPECT_EQ(f["created_at"], f["updated_at"]);
    EXPECT_EQ(scalar("SELECT updated_at FROM assets"), f["created_at"].get<std::string>());
    // Tags are stored as compact JSON text with duplicates and blanks kept as sent, not trimmed or
    // deduplicated.
    EXPECT_EQ(scalar("SELECT tags FROM fragments"), R"(["想法","想法"," b "])");

    // The reply text keeps the field order (the parsed Json sorts its keys).
    const CallReply r = call("add_fragment", {{"content", ""}, {"tags", Json::array()}});
    ASSERT_TRUE(r.ok);
    // rfind with position 0 only matches at the start, so this is a starts-with check on the reply
    // text, whose field order the parsed Json would lose.
    EXPECT_EQ(r.raw.rfind(R"({"id":2,"content":"","source_url":"","source_type":"none","tags":[],)"
                          R"("attachments":[],"asset_id":null,"asset_name":null,"created_at":")",
                          0),
              0u)
        << r.raw;

    // An unknown asset id is refused by the foreign key and the failed add leaves no row, so the
    // count stays at 2.
    EXPECT_EQ(fails("add_fragment", {{"content", "x"}, {"tags", Json::array()}, {"assetId", 999}}),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fragments"), "2");
}

TEST_F(FragmentsTest, ListViewsByFilter) {
    const auto a = asset("A");
    const auto b = asset("B");
    const auto f1 = add("in A", Json::array(), a);
    const auto f2 = add("unfiled");
    const auto f3 = add("in B", Json::array(), b);
    const auto f4 = add("also in A", Json::array(), a);
    // Distinct creation stamps fix the newest-first order as f2 (:04), f3 (:03), f4 (:02), f1
    // (:01), which is the order in all.
    set_times(f1, "fragments", "2024-01-01T00:00:01+08:00", "x");
    set_times(f2, "fragments", "2024-01-01T00:00:04+08:00", "x");
    set_times(f3, "fragments", "2024-01-01T00:00:03+08:00", "x");
    set_times(f4, "fragments", "2024-01-01T00:00:02+08:00", "x");
    using V = std::vector<std::int64_t>;
    const V all{f2, f3, f4, f1};
    const std::string as = std::to_string(a);
    struct Case {
        std::string filter;
        V ids;
    };
    // Filter words are case sensitive: "__UNFILED", "Asset:" and any unknown text all fall back to
    // the full list. The asset number takes one sign and leading zeros and spans the whole signed
    // 64-bit range, and an id that names no asset gives an empty list, not an error.
    const Case cases[] = {
        {"__all", all},
        {"", all},
        {"Asset:" + as, all},
        {"__UNFILED", all},
        {"anything", all},
        {"__unfiled", V{f2}},
        {"asset:" + as, V{f4, f1}},
        {"asset:+" + as, V{f4, f1}},
        {"asset:00" + as, V{f4, f1}},
        {"asset:-1", V{}},
        {"asset:999", V{}},
        {"asset:-9223372036854775808", V{}},
        {"asset:9223372036854775807", V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.filter), c.ids) << c.filter;

    // Each of these is refused with the same message: no digits, a blank on either side, trailing
    // letters, a sign on its own or doubled, one past either end of the 64-bit range, a hex
    // prefix, or a digit outside ASCII.
    for (const char* bad : {"asset:", "asset: 1", "asset:1 ", "asset:1a", "asset:+", "asset:-",
                            "asset:+-1", "asset:--1", "asset:9223372036854775808",
                            "asset:-9223372036854775809", "asset:0x1", "asset:١"}) {
        EXPECT_EQ(fails("list_fragments", {{"filter", bad}}), "无效的资产 id") << bad;
    }
}

// A list repeated on an unchanged database may answer from the reply kept
// for it; whoever changed the database in between, the repeat shows the change.
TEST_F(FragmentsTest, RepeatedListShowsEveryChangeMadeInBetween) {
    const auto a = asset("A");
    const auto f1 = add("first", Json::array(), a);
    const auto f2 = add("second");
    // Both helpers below open the database file itself, so their changes arrive from outside this
    // test's connection.
    const std::string file = (data_dir / "ferrowyn.db").string();
    // A second connection in this process; its ASSERTs return only from the lambda.
    auto second_connection = [&](const std::string& sql) {
        auto other = Connection::open(file);
        ASSERT_TRUE(other.ok()) << other.error();
        auto st = (*other)->execute_batch(sql.c_str());
        ASSERT_TRUE(st.ok()) << st.error();
    };
    auto other_process = [&](const std::string& sql) {
        // Runs the sqlite3 command-line shell as a child process on the same file and hands it the
        // SQL, so this step needs that program at /usr/bin/sqlite3.
        const auto child = testing_support::run_child({"/usr/bin/sqlite3", file}, {}, sql, tmp.path() / "sqlite3");
        ASSERT_TRUE(child.spawned);
        ASSERT_EQ(child.status, 0) << sql << "\n" << child.err;
    };
    struct Case {
        const char* how;
        std::function<void()> change;
        std::string filter;
        std::function<void(const Json&)> check;
    };
    const std::string in_a = "asset:" + std::to_string(a);
    // The changes come from four sources: another connection, another process, this connection
    // outside the commands, and a command. The first one leaves the row count as it was, so a
    // repeat cannot tell it apart from an unchanged table by counting rows. The cases run in order
    // on the same rows: after f1 is deleted in the third case, the last case's capture leaves two
    // fragments.
    const Case cases[] = {
        {"another connection edits a row (the count stays)",
         [&] { second_connection("UPDATE fragments SET content = 'edited elsewhere' WHERE id = " +
                                 std::to_string(f2)); },
         "__all", [&](const Json& list) { EXPECT_EQ(list[0]["content"], "edited elsewhere"); }},
        {"another process files a fragment",
         [&] { other_process("UPDATE fragments SET asset_id = " + std::to_string(a) + " WHERE id = " +
                             std::to_string(f2)); },
         in_a, [&](const Json& list) { EXPECT_EQ(ids_of(list), (std::vector<std::int64_t>{f2, f1})); }},
        {"another process deletes a fragment",
         [&] { other_process("DELETE FROM fragments WHERE id = " + std::to_string(f1)); }, "__all",
         [&](const Json& list) { EXPECT_EQ(ids_of(list), (std::vector<std::int64_t>{f2})); }},
        {"this connection, outside the commands",
         [&] { exec("UPDATE fragments SET tags = '[\"late\"]'"); }, "__all",
         [&](const Json& list) { EXPECT_EQ(list[0]["tags"], Json::array({"late"})); }},
        {"a command", [&] { add("third"); }, "__all",
         [&](const Json& list) { EXPECT_EQ(list.size(), 2u); }},
    };
    // Each case lists twice to fill the kept reply and hit it, then changes the database and lists
    // twice more: the first of these must differ from before and pass the case's check, and the
    // second must match it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const Json before = ok("list_fragments", {{"filter", c.filter}});
        EXPECT_EQ(ok("list_fragments", {{"filter", c.filter}}), before);
        c.change();
        const Json after = ok("list_fragments", {{"filter", c.filter}});
        EXPECT_NE(after, before);
        c.check(after);
        EXPECT_EQ(ok("list_fragments", {{"filter", c.filter}}), after);
    }
}

// The repeat is the kept text itself, not a copy of it; another view, a
// change, or a connection opened in place of the old one reads anew.
TEST_F(FragmentsTest, RepeatedListSharesTheKeptTextUntilAnythingDiffers) {
    const auto a = asset("A");
    add("first", Json::array(), a);
    const std::string in_a = "asset:" + std::to_string(a);
    const CallReply first = call("list_fragments", {{"filter", "__all"}});
    const CallReply again = call("list_fragments", {{"filter", "__all"}});
    ASSERT_TRUE(first.ok && again.ok);
    // shares_buffer_with shows that the repeat handed back the kept text itself rather than text
    // built anew with the same content.
    EXPECT_TRUE(again.text.shares_buffer_with(first.text));
    EXPECT_EQ(state.kept_list.filter, "__all");
    EXPECT_TRUE(state.kept_list.text.shares_buffer_with(first.text));

    // The only fragment is in A, so this view's text equals the inbox's, yet a different filter
    // still builds its own text.
    const CallReply other_view = call("list_fragments", {{"filter", in_a}});
    EXPECT_FALSE(other_view.text.shares_buffer_with(first.text));
    EXPECT_EQ(other_view.raw, first.raw);  // the same one fragment
    EXPECT_TRUE(call("list_fragments", {{"filter", in_a}}).text.shares_buffer_with(other_view.text));

    // A connection opened anew on the same file starts with the change stamp
    // that the one before had when it listed: a change that another
    // connection made in between still shows.
    auto reopen = [&] {
        // replace swaps in the new connection under the lock, the same way a move of the data
        // folder does.
        auto conn = open_database(data_dir);
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto g = db->lock();
        g->replace(std::move(conn).value());
    };
    reopen();
    EXPECT_EQ(ok("list_fragments", {{"filter", in_a}})[0]["content"], "first");
    {
        // This edit comes between two reopenings with no list in between, so only a change check
        // carried across to the new connection can notice it; the connection closes when the block
        // ends.
        auto other = Connection::open((data_dir / "ferrowyn.db").string());
        ASSERT_TRUE(other.ok()) << other.error();
        ASSERT_TRUE((*other)->execute_batch("UPDATE fragments SET content = 'changed'").ok());
    }
    reopen();
    EXPECT_EQ(ok("list_fragments", {{"filter", in_a}})[0]["content"], "changed");

    // A moved data folder with a store of its own shows that store.
    const auto moved = tmp.path() / "moved";
    std::filesystem::create_directories(moved);
    auto fresh = open_database(moved);
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    {
        auto g = db->lock();
        g->replace(std::move(fresh).value());
    }
    EXPECT_EQ(ok("list_fragments", {{"filter", "__all"}}), Json::array());
}

// A list read after one change is the kept list with the new row on top only
// when that row is all that changed; whatever the change, the reply is the
// text a full read of the view gives.
TEST_F(FragmentsTest, ListAfterOneChangeEqualsAFullRead) {
    const auto a = asset("A");
    // B stays empty until the end, where it serves as the empty view; its name holds quotes that
    // the writers must escape.
    const auto b = asset("B \"quoted\"");
    const std::string file = (data_dir / "ferrowyn.db").string();
    using Made = KeptListReply::Made;
    struct Case {
        const char* how;
        std::function<void()> change;
        // How the reply of each view comes about after the change: the inbox,
        // the unfiled view, asset A's view.
        Made all, unfiled, in_a;
    };
    const std::string as = std::to_string(a), bs = std::to_string(b);
    int n = 0;
    // The newest fragment is taken as the highest id, which the edit, filing and deletion cases
    // below act on.
    auto newest = [&] { return std::stoll(scalar("SELECT max(id) FROM fragments")); };
    // Each capture carries a tab, quotes, a hash and a non-ASCII character, so splicing the new
    // row into kept text has to escape them the same way a full read does.
    auto next = [&] { return "fragment " + std::to_string(++n) + " #t\ttab \"q\" 想"; };
    // Going by the expectations, a reply is extended only when exactly one fragment row was added,
    // it is newer than the kept top, and it belongs to the view. A second change of any kind,
    // including the asset time that a capture into A also sets, an edit, or a change from another
    // connection, makes the view read whole. The cases are cumulative within each pass over a
    // view.
    const Case cases[] = {
        {"an unfiled capture", [&] { add(next(), {"t"}); }, Made::kExtended, Made::kExtended, Made::kRead},
        {"a capture into A (the asset's time is a second change)", [&] { add(next(), Json::array(), a); },
         Made::kRead, Made::kRead, Made::kRead},
        {"a capture with a link and images",
         [&] {
             ok("add_fragment", {{"content", next()}, {"sourceUrl", "https://example.org/\"x\""},
                                 {"sourceType", "article"}, {"tags", {"a", "b"}},
                                 {"attachments", {"attachments/2026-12/a.png"}}});
         },
         Made::kExtended, Made::kExtended, Made::kRead},
        {"a row inserted into A outside the commands",
         [&] {
             // Inserted with plain SQL, so the asset's time is left alone and the row is the only
             // change, which is why A's view and the inbox extend while the unfiled view is read.
             exec("INSERT INTO fragments (content, asset_id, created_at, updated_at) VALUES ('x', " + as + ", '" +
                  now_rfc3339() + "', 'u')");
         },
         Made::kExtended, Made::kRead, Made::kExtended},
        {"a row older than the top", [&] {
             exec("INSERT INTO fragments (content, created_at, updated_at) VALUES ('old', '2000-01-01', 'u')");
         }, Made::kRead, Made::kRead, Made::kRead},
        {"a row as old as the top",
         [&] {
             // Reuses the kept top's own creation stamp: a row that only equals the top is not
             // newer than it and forces a full read.
             exec("INSERT INTO fragments (content, created_at, updated_at) VALUES ('same', '" +
                  state.kept_list.top_created_at + "', 'u')");
         },
         Made::kRead, Made::kRead, Made::kRead},
        {"a new asset (a row id, but no fragment's)", [&] { asset("C" + std::to_string(++n)); }, Made::kRead,
         Made::kRead, Made::kRead},
        {"an edit of the newest",
         [&] { ok("update_fragment", {{"id", newest()}, {"content", "edited"}, {"tags", {"e"}}}); }, Made::kRead,
         Made::kRead, Made::kRead},
        {"filing the newest into A", [&] { ok("set_fragment_asset", {{"id", newest()}, {"assetId", a}}); },
         Made::kRead, Made::kRead, Made::kRead},
        {"a deletion of the oldest", [&] { ok("delete_fragment", {{"id", std::stoll(scalar("SELECT min(id) FROM fragments"))}}); },
         Made::kRead, Made::kRead, Made::kRead},
        {"the top deleted, then a capture (two changes)",
         [&] {
             exec("DELETE FROM fragments WHERE id = (SELECT max(id) FROM fragments)");
             add(next());
         },
         Made::kRead, Made::kRead, Made::kRead},
        {"a rename of B", [&] { ok("rename_asset", {{"id", b}, {"name", "B2"}}); }, Made::kRead, Made::kRead,
         Made::kRead},
        {"an insert rolled back",
         [&] {
             // Even an insert that is rolled back is answered with a full read.
             exec("BEGIN; INSERT INTO fragments (content, created_at, updated_at) VALUES ('gone', "
                  "'9999-12-31', 'u'); ROLLBACK");
         },
         Made::kRead, Made::kRead, Made::kRead},
        {"another connection's capture",
         [&] {
             auto other = Connection::open(file);
             ASSERT_TRUE(other.ok()) << other.error();
             const std::string sql = "INSERT INTO fragments (content, created_at, updated_at) VALUES ('elsewhere', '" +
                                     now_rfc3339() + "', 'u')";
             ASSERT_TRUE((*other)->execute_batch(sql.c_str()).ok());
         },
         Made::kRead, Made::kRead, Made::kRead},
        {"two captures", [&] { add(next()); add(next()); }, Made::kRead, Made::kRead, Made::kRead},
        {"one more capture after them", [&] { add(next()); }, Made::kExtended, Made::kExtended, Made::kRead},
    };
    // An empty view is extended as well.
    const std::string empty_view = "asset:" + bs;
    ASSERT_TRUE(ok("list_fragments", {{"filter", empty_view}}).empty());
    // The three views go through the full case list in turn, so later passes start from every row
    // the earlier passes added.
    for (const std::string& filter : {std::string("__all"), std::string("__unfiled"), "asset:" + as}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(filter + ": " + c.how);
            KeptListReply& kept = state.kept_list;
            // Listing right before the change makes the kept reply belong to this view, so the
            // made flag below reflects this view alone.
            ASSERT_TRUE(call("list_fragments", {{"filter", filter}}).ok);
            c.change();
            const CallReply r = call("list_fragments", {{"filter", filter}});
            ASSERT_TRUE(r.ok) << r.raw;
            const Made want = filter == "__all" ? c.all : filter == "__unfiled" ? c.unfiled : c.in_a;
            EXPECT_EQ(kept.made, want);
            // A fresh list_fragments read passed through fragment_list_json is the reference text
            // that every way of making the reply has to match byte for byte.
            auto full = list_fragments(filter, *db);
            ASSERT_TRUE(full.ok()) << full.error();
            EXPECT_EQ(r.raw, fragment_list_json(*full));
            // What was kept answers the next change alike.
            const CallReply again = call("list_fragments", {{"filter", filter}});
            EXPECT_EQ(kept.made, Made::kRepeated);
            EXPECT_TRUE(again.text.shares_buffer_with(r.text));
        }
    }
    ASSERT_TRUE(call("list_fragments", {{"filter", empty_view}}).ok);
    // Filing through the command also changes B's time, so this reply is read whole and holds one
    // row.
    add("first of B", {"b"}, b);  // the asset's time: read whole
    ASSERT_TRUE(call("list_fragments", {{"filter", empty_view}}).ok);
    // A plain insert into B is the only change, so the one-row kept reply is extended to two.
    exec("INSERT INTO fragments (content, asset_id, created_at, updated_at) VALUES ('second of B', " + bs + ", '" +
         now_rfc3339() + "', 'u')");
    const CallReply two = call("list_fragments", {{"filter", empty_view}});
    EXPECT_EQ(state.kept_list.made, Made::kExtended);
    auto both = list_fragments(empty_view, *db);
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(two.raw, fragment_list_json(*both));
    EXPECT_EQ(both->size(), 2u);
    // Deleting every row of B makes the view empty again before the last extension check.
    exec("DELETE FROM fragments WHERE asset_id = " + bs);
    ASSERT_TRUE(ok("list_fragments", {{"filter", empty_view}}).empty());
    // Even with a creation stamp of just 'c', the single new row extends the empty kept reply.
    exec("INSERT INTO fragments (content, asset_id, created_at, updated_at) VALUES ('only', " + bs + ", 'c', 'u')");
    const CallReply only = call("list_fragments", {{"filter", empty_view}});
    EXPECT_EQ(state.kept_list.made, Made::kExtended);
    auto full = list_fragments(empty_view, *db);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(only.raw, fragment_list_json(*full));
    EXPECT_EQ(full->size(), 1u);
}

TEST_F(FragmentsTest, SearchIsLikeOverContentAndTagText) {
    const auto shop = asset("needle asset");
    const auto hello = add("Hello World");
    const auto there = add("say hello there", {"greet"});
    const auto accent = add("Ünïcode Émoji");
    const auto tagged = add("plain", {"onlytag"}, shop);
    const auto percent = add("50% off_sale");
    const auto linked =
        ok("add_fragment", {{"content", "link"}, {"sourceUrl", "https://needle.example/"},
                            {"tags", Json::array()}, {"attachments", {"attachments/needle.png"}}})["id"]
            .get<std::int64_t>();
    // Newest first, so results come back in the order hello, there, accent, tagged, percent,
    // linked.
    set_times(hello, "fragments", "2024-01-01T00:00:06+00:00", "x");
    set_times(there, "fragments", "2024-01-01T00:00:05+00:00", "x");
    set_times(accent, "fragments", "2024-01-01T00:00:04+00:00", "x");
    set_times(tagged, "fragments", "2024-01-01T00:00:03+00:00", "x");
    set_times(percent, "fragments", "2024-01-01T00:00:02+00:00", "x");
    set_times(linked, "fragments", "2024-01-01T00:00:01+00:00", "x");
    using V = std::vector<std::int64_t>;
    const V all{hello, there, accent, tagged, percent, linked};
    struct Case {
        std::string q;
        V ids;
    };
    // The query matches with LIKE against the content and the stored tag text, unescaped: % and _
    // act as wildcards, so "0%_" matches "50% off_sale" as a '0' followed by at least one more
    // character. Only ASCII letters fold case, so "émoji" misses "Émoji". A quote matches any
    // fragment with a tag because stored tags are JSON strings, and "[]" matches the empty tag
    // lists.
    const Case cases[] = {
        {"", all},
        {"%", all},
        {"_", all},  // the stored tag text "[]" is never empty
        {"HELLO", V{hello, there}},
        {"h_llo", V{hello, there}},
        {"émoji", V{}},  // only ASCII letters fold case
        {"Émoji", V{accent}},
        {"ünï", V{}},
        {"onlytag", V{tagged}},
        {"\"", V{there, tagged}},  // every fragment with at least one tag
        {"[]", V{hello, accent, percent, linked}},  // the stored text of an empty tag list
        {"50%", V{percent}},
        {"0%_", V{percent}},
        {" plain", V{}},  // not trimmed
        {"needle", V{}},  // source link, asset name and attachments are not searched
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.q), c.ids) << c.q;
    // A pattern beyond SQLite's limit is SQLite's error, not a crash.
    EXPECT_EQ(fails("search_fragments", {{"q", std::string(60000, 'a')}}), "LIKE or GLOB pattern too complex");
}

TEST_F(FragmentsTest, SetFragmentAssetFilesUnfilesAndTouchesOnlyTheNewAsset) {
    const auto a = asset("A");
    const auto b = asset("B");
    const auto f = add("x", Json::array(), a);
    // Marking both tables 'old' lets the checks below see exactly which rows the command touched.
    exec("UPDATE assets SET updated_at = 'old'; UPDATE fragments SET updated_at = 'old'");

    const Json moved = ok("set_fragment_asset", {{"id", f}, {"assetId", b}});
    EXPECT_EQ(moved["asset_id"], b);
    EXPECT_EQ(moved["asset_name"], "B");
    EXPECT_NE(moved["updated_at"], "old");
    EXPECT_NE(moved["updated_at"], moved["created_at"]);
    // Only the new asset takes the fragment's new time; the asset it left stays 'old'.
    EXPECT_EQ(scalar("SELECT updated_at FROM assets WHERE id = " + std::to_string(b)),
              moved["updated_at"].get<std::string>());
    EXPECT_EQ(scalar("SELECT updated_at FROM assets WHERE id = " + std::to_string(a)), "old");

    exec("UPDATE assets SET updated_at = 'old'");
    // Unfiling sets a null asset and a new fragment time, and touches no asset.
    const Json unfiled = ok("set_fragment_asset", {{"id", f}, {"assetId", nullptr}});
    EXPECT_TRUE(unfiled["asset_id"].is_null());
    EXPECT_TRUE(unfiled["asset_name"].is_null());
    EXPECT_NE(unfiled["updated_at"], moved["updated_at"]);
    EXPECT_EQ(scalar("SELECT group_concat(updated_at) FROM assets"), "old,old");

    // An asset that does not exist changes nothing.
    exec("UPDATE fragments SET updated_at = 'before'");
    // The foreign key refuses an unknown asset, and the fragment keeps both its null asset and its
    // 'before' time.
    EXPECT_EQ(fails("set_fragment_asset", {{"id", f}, {"assetId", 12345}}), "FOREIGN KEY constraint failed");
    EXPECT_EQ(scalar("SELECT coalesce(asset_id, 'null') || ' ' || updated_at FROM fragments"), "null before");

    // A fragment that does not exist: the asset is touched, then the re-read fails.
    EXPECT_EQ(fails("set_fragment_asset", {{"id", 777}, {"assetId", a}}), "Query returned no rows");
    EXPECT_NE(scalar("SELECT updated_at FROM assets WHERE id = " + std::to_string(a)), "old");
}

TEST_F(FragmentsTest, CreateAssetRepliesTheExistingAssetWithoutCountOrLock) {
    const Json first = ok("create_asset", {{"name", "Books"}});
    EXPECT_EQ(first["name"], "Books");
    EXPECT_EQ(first["summary"], "");
    EXPECT_EQ(first["count"], 0);
    EXPECT_EQ(first["locked"], false);
    // A new asset starts with equal creation and update times, and the reply carries that update
    // time.
    EXPECT_EQ(scalar("SELECT created_at = updated_at FROM assets"), "1");
    EXPECT_EQ(scalar("SELECT updated_at FROM assets"), first["updated_at"].get<std::string>());

    add("x", Json::array(), first["id"]);
    // The stored summary, lock and time are changed directly, so the second create shows which
    // reply fields come from the row.
    exec("UPDATE assets SET summary = 'sum', locked = 1, updated_at = 'kept'");
    const Json again = ok("create_asset", {{"name", "Books"}});
    // For an existing name, the reply takes id, name, summary and time from the row but gives
    // count 0 and locked false, though one fragment is filed there and locked is stored as 1.
    EXPECT_EQ(again, (Json{{"id", first["id"]}, {"name", "Books"}, {"summary", "sum"},
                           {"count", 0}, {"updated_at", "kept"}, {"locked", false}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets"), "1");

    // Stored as sent: surrounding blanks, another letter case, even nothing.
    for (const char* name : {"  Books  ", "books", ""}) {
        const Json made = ok("create_asset", {{"name", name}});
        EXPECT_EQ(made["name"], name);
        EXPECT_NE(made["id"], first["id"]);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM assets"), "4");
}

TEST_F(FragmentsTest, RenameTrimsAndRefusesTakenOrEmptyNames) {
    const auto a = asset("Alpha");
    const auto b = asset("Beta");
    struct Case {
        std::int64_t id;
        const char* name;
        const char* error;  // nullptr: success
        const char* stored_a;
    };
    // The cases run in order, and stored_a is A's name after each one. Blanks, the ideographic
    // space U+3000 included, are trimmed before the empty and taken-name checks, so " Beta "
    // clashes with Beta while "beta" does not. Renaming to its own name succeeds, and an unknown
    // id succeeds while changing nothing.
    const Case cases[] = {
        {a, "  Gamma \u3000", nullptr, "Gamma"},
        {a, " \u3000\t\n", "名称不能为空", "Gamma"},
        {a, "", "名称不能为空", "Gamma"},
        {a, " Beta ", "已有同名想法资产", "Gamma"},
        {a, "beta", nullptr, "beta"},  // names differ by letter case
        {a, "beta", nullptr, "beta"},  // its own name
        {999, "Delta", nullptr, "beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from 'old' times, so a refusal must leave both assets' times as they
        // were and a success may touch only A.
        exec("UPDATE assets SET updated_at = 'old'");
        Json args{{"id", c.id}, {"name", c.name}};
        if (c.error) {
            EXPECT_EQ(fails("rename_asset", args), c.error);
            EXPECT_EQ(scalar("SELECT group_concat(updated_at) FROM assets"), "old,old");
        } else {
            EXPECT_EQ(ok("rename_asset", args), nullptr);
            EXPECT_EQ(scalar("SELECT updated_at != 'old' FROM assets WHERE id = " + std::to_string(a)),
                      c.id == a ? "1" : "0");
        }
        EXPECT_EQ(scalar("SELECT name FROM assets WHERE id = " + std::to_string(a)), c.stored_a);
        EXPECT_EQ(scalar("SELECT name FROM assets WHERE id = " + std::to_string(b)), "Beta");
    }
}

TEST_F(FragmentsTest, SummaryIsStoredAsSent) {
    const auto a = asset("A");
    exec("UPDATE assets SET updated_at = 'old'");
    // The summary is stored without trimming and the asset's time moves on.
    EXPECT_EQ(ok("update_asset_summary", {{"id", a}, {"summary", "  一句话总结 \n"}}), nullptr);
    EXPECT_EQ(scalar("SELECT summary FROM assets"), "  一句话总结 \n");
    EXPECT_NE(scalar("SELECT updated_at FROM assets"), "old");
    // An unknown id is answered with null, not an error.
    EXPECT_EQ(ok("update_asset_summary", {{"id", 404}, {"summary", "x"}}), nullptr);
}

TEST_F(FragmentsTest, ListAssetsCountsNewestFirst) {
    const auto a = asset("A");
    const auto b = asset("B");
    const auto c = asset("C");
    add("1", Json::array(), b);
    add("2", Json::array(), b);
    add("3", Json::array(), c);
    // Creation stamps are all 'c' and only the update times differ, so the order A (March), C
    // (February), B (January) comes from update time alone.
    set_times(a, "assets", "c", "2024-03-01T00:00:00+08:00");
    set_times(b, "assets", "c", "2024-01-01T00:00:00+08:00");
    set_times(c, "assets", "c", "2024-02-01T00:00:00+08:00");
    // Any nonzero lock value is answered as true.
    exec("UPDATE assets SET locked = 7 WHERE id = " + std::to_string(c));
    EXPECT_EQ(ok("list_assets"),
              Json::parse(R"([
                {"id":)" + std::to_string(a) + R"(,"name":"A","summary":"","count":0,"updated_at":"2024-03-01T00:00:00+08:00","locked":false},
                {"id":)" + std::to_string(c) + R"(,"name":"C","summary":"","count":1,"updated_at":"2024-02-01T00:00:00+08:00","locked":true},
                {"id":)" + std::to_string(b) + R"(,"name":"B","summary":"","count":2,"updated_at":"2024-01-01T00:00:00+08:00","locked":false}])"));
}

TEST_F(FragmentsTest, DeletingAssetsUnfilesAndDeletingFragmentsIsIdempotent) {
    const auto a = asset("A");
    const auto f1 = add("1", Json::array(), a);
    const auto f2 = add("2", Json::array(), a);
    // A locked asset is still deleted, and marking the fragments 'kept' shows that unfiling them
    // leaves their times alone.
    exec("UPDATE assets SET locked = 1; UPDATE fragments SET updated_at = 'kept'");
    EXPECT_EQ(ok("delete_asset", {{"id", a}}), nullptr);
    EXPECT_EQ(ok("list_assets"), Json::array());
    const Json unfiled = ok("list_fragments", {{"filter", "__unfiled"}});
    ASSERT_EQ(unfiled.size(), 2u);
    for (const auto& f : unfiled) {
        EXPECT_TRUE(f["asset_id"].is_null());
        EXPECT_EQ(f["updated_at"], "kept");
    }
    // Deleting an asset or a fragment that is already gone answers null, like the first deletion.
    EXPECT_EQ(ok("delete_asset", {{"id", a}}), nullptr);

    for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("delete_fragment", {{"id", f1}}), nullptr);
    EXPECT_EQ(ids_of(ok("list_fragments", {{"filter", "__all"}})), std::vector<std::int64_t>{f2});
}

TEST_F(FragmentsTest, UpdateFragmentChangesContentTagsAndTimeOnly) {
    const auto a = asset("A");
    const Json before = ok("add_fragment", {{"content", "old"},
                                            {"sourceUrl", "u"},
                                            {"sourceType", "video"},
                                            {"tags", {"t"}},
                                            {"attachments", {"attachments/x.png"}},
                                            {"assetId", a}});
    exec("UPDATE assets SET updated_at = 'asset old'");
    // Content and tags are stored as sent, blanks and duplicates kept, and only they and the
    // update time change.
    const Json after =
        ok("update_fragment", {{"id", before["id"]}, {"content", " new "}, {"tags", {"b", "b", " c"}}});
    EXPECT_EQ(after["content"], " new ");
    EXPECT_EQ(after["tags"], Json({"b", "b", " c"}));
    EXPECT_NE(after["updated_at"], before["updated_at"]);
    for (const char* same : {"id", "source_url", "source_type", "attachments", "asset_id", "asset_name",
                             "created_at"}) {
        EXPECT_EQ(after[same], before[same]) << same;
    }
    // An edit leaves the asset's time alone, unlike a capture or a filing.
    EXPECT_EQ(scalar("SELECT updated_at FROM assets"), "asset old");

    ok("update_fragment", {{"id", before["id"]}, {"content", ""}, {"tags", Json::array()}});
    EXPECT_EQ(scalar("SELECT tags FROM fragments"), "[]");

    // An unknown id fails when the fragment is read back, and no row is added.
    EXPECT_EQ(fails("update_fragment", {{"id", 31337}, {"content", "x"}, {"tags", Json::array()}}),
              "Query returned no rows");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fragments"), "1");
}

TEST_F(FragmentsTest, DataRootIsTheDataFolder) {
    const Json root = ok("data_root");
    ASSERT_TRUE(root.is_string());
    // equivalent compares the folders on disk, so differences in how the path is written do not
    // matter.
    EXPECT_TRUE(std::filesystem::equivalent(root.get<std::string>(), data_dir));

    // After the connection is replaced, the new folder is answered.
    const auto other = tmp.path() / "moved";
    std::filesystem::create_directories(other);
    // The connection opened on the new folder is swapped in under the lock, and data_root then
    // answers with that folder.
    auto conn = open_database(other);
    ASSERT_TRUE(conn.ok());
    {
        auto g = db->lock();
        g->replace(std::move(conn).value());
    }
    EXPECT_TRUE(std::filesystem::equivalent(ok("data_root").get<std::string>(), other));
}

TEST_F(FragmentsTest, ReplyWrittenFromRowsEqualsTheRecordWriters) {
    const auto a = asset("资产 \"q\"");
    add("plain", {"t"}, a);
    // Stored lists in every form the reader accepts or refuses, and texts with
    // characters that must be escaped.
    exec(R"SQL(PRAGMA foreign_keys = OFF;
        INSERT INTO fragments (content, source_url, source_type, tags, attachments, asset_id,
                   created_at, updated_at) VALUES
        ('tab	and "quote" \ and ' || char(1) || char(0) || 'end', 'u\"', 'none',
         ' [ "\u60f3" , "\n\t\"\\\/" ] ', '["attachments/a.png"]', NULL, 'c3', 'u3'),
        ('damaged', '', 'none', '["a",1]', 'nonsense', NULL, 'c2', 'u2'),
        ('emoji', '', 'none', '["\ud83d\ude00", "\u0001"]', '[]', 1, 'c1', 'u1'),
        ('orphan', '', 'none', '[]', '[]', NULL, 'c0', 'u0');
        UPDATE fragments SET asset_id = 424242 WHERE content = 'orphan';)SQL");
    // Foreign keys go back on before the commands run, so only the planted orphan breaks the rule.
    exec("PRAGMA foreign_keys = ON");
    // The writer that builds JSON straight from rows must give the same bytes as
    // fragment_list_json over the parsed rows, for every view and for several searches.
    for (const std::string& filter : std::vector<std::string>{"__all", "__unfiled", "asset:" + std::to_string(a)}) {
        auto list = list_fragments(filter, *db);
        KeptListReply kept;
        auto json = list_fragments_json(filter, *db, kept);
        ASSERT_TRUE(list.ok() && json.ok());
        EXPECT_EQ(json->view(), fragment_list_json(*list)) << filter;
    }
    for (const char* q : {"", "a", "\"", "none"}) {
        auto list = search_fragments(q, *db);
        auto json = search_fragments_json(q, *db);
        ASSERT_TRUE(list.ok() && json.ok());
        EXPECT_EQ(json->view(), fragment_list_json(*list)) << q;
    }
    const Json all = ok("list_fragments", {{"filter", "__all"}});
    // Newest first by text: 'c3' down to 'c0' sort above the digit-led stamp of "plain", because
    // 'c' comes after the digits, so "plain" ends up last of the five.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]["tags"], Json({"想", "\n\t\"\\/"}));
    // sizeof - 1 drops only the final terminator, so the NUL embedded in the stored content stays
    // part of the expected string.
    const char content[] = "tab\tand \"quote\" \\ and \x01\0end";
    EXPECT_EQ(all[0]["content"], std::string(content, sizeof content - 1));
    // A tag list that holds a non-string is answered as empty, and so is attachment text that is
    // not JSON.
    EXPECT_EQ(all[1]["tags"], Json::array());  // damaged: '["a",1]'
    EXPECT_EQ(all[1]["attachments"], Json::array());
    EXPECT_EQ(all[2]["tags"], Json({"\xF0\x9F\x98\x80", "\x01"}));
    EXPECT_TRUE(all[3]["asset_name"].is_null());  // its asset id names no asset
    EXPECT_EQ(all[3]["asset_id"], 424242);
}

TEST_F(FragmentsTest, BytesThatAreNoUtf8GiveAnErrorTextNotBrokenJson) {
    const auto a = asset("A");
    add("fine", {"t"}, a);
    // A row whose content is not valid UTF-8 is planted, unfiled.
    exec("INSERT INTO fragments (content, created_at, updated_at) VALUES (CAST(X'E6FF' AS TEXT), 'c', 'u')");
    for (const char* filter : {"__all", "__unfiled"}) {
        const CallReply r = call("list_fragments", {{"filter", filter}});
        EXPECT_FALSE(r.ok);
        // The failed reply still parses as JSON, so the error arrives as text rather than as
        // broken output.
        ASSERT_FALSE(r.value.is_discarded()) << r.raw;
        EXPECT_EQ(r.error_text(), "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index 0");
    }
    // Search covers every fragment, so it meets the bad row as well and fails.
    EXPECT_FALSE(call("search_fragments", {{"q", ""}}).ok);
    // A's view never reads the unfiled bad row and still succeeds.
    EXPECT_EQ(ok("list_fragments", {{"filter", "asset:" + std::to_string(a)}}).size(), 1u);

    // A damaged asset name makes list_assets fail the same way, with a parseable error reply.
    exec("UPDATE assets SET name = CAST(X'41C3' AS TEXT)");
    const CallReply assets = call("list_assets");
    EXPECT_FALSE(assets.ok);
    EXPECT_FALSE(assets.value.is_discarded());
    EXPECT_EQ(assets.error_text(), "Conversion error from type Text at index: 1, incomplete utf-8 byte sequence from index 1");
}

// The size of the database file says nothing about the rows: a file with free
// pages after deletions (here: a sparse tail SQLite never reads) must not make
// a list or a search set aside room for it, or fail, or leave the lock unusable.
TEST_F(FragmentsTest, ReplyIsSizedByTheRowsNotByTheDatabaseFile) {
    const auto a = asset("A");
    add("only one", {"t"}, a);
    const auto file = data_dir / "ferrowyn.db";
    // Truncating up to 1 << 40 bytes (1 TiB) only makes the file sparse; the tail is never written
    // and the rows are untouched.
    ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 40), 0);  // 1 TiB, sparse

#if !defined(__SANITIZE_ADDRESS__)
    // Well below what the file size would ask for, far above what the rows need.
    rlimit old{};
    // The old limit is saved so it can be restored before the checks run.
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    std::size_t vm_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // VmSize is in kB; stoul skips the blanks after the seven-character label and stops at "
        // kB".
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    }
    ASSERT_GT(vm_kib, 0u);
    rlimit lim = old;
    // Current size plus 1 GiB, e.g. 300000 kB gives 300000 * 1024 + 1073741824 bytes: enough for
    // the rows, far short of a 1 TiB buffer.
    lim.rlim_cur = static_cast<rlim_t>(vm_kib) * 1024 + (rlim_t{1} << 30);
    // A lower soft limit already in place is kept, since the new one may not rise above it.
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < lim.rlim_cur) lim.rlim_cur = old.rlim_cur;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
#endif
    struct Case {
        const char* cmd;
        Json args;
        std::size_t count;
    };
    const Case cases[] = {
        {"list_fragments", {{"filter", "__unfiled"}}, 0},
        {"list_fragments", {{"filter", "__all"}}, 1},
        {"list_fragments", {{"filter", "asset:" + std::to_string(a)}}, 1},
        {"search_fragments", {{"q", "nothing like it"}}, 0},
        {"search_fragments", {{"q", "one"}}, 1},
    };
    std::vector<CallReply> replies;
    // Every reply is collected while the limit holds; they are checked only after it is lifted.
    for (const Case& c : cases) replies.push_back(call(c.cmd, c.args));
    // A database command after them still takes the lock.
    const CallReply after = call("add_fragment", {{"content", "after"}, {"tags", Json::array()}});
#if !defined(__SANITIZE_ADDRESS__)
    // The limit is lifted before the EXPECTs, so reporting a failure does not run under it.
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
#endif
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_TRUE(replies[i].ok) << cases[i].cmd << " " << cases[i].args.dump() << ": " << replies[i].raw;
        EXPECT_EQ(replies[i].value.size(), cases[i].count) << cases[i].args.dump();
    }
    EXPECT_TRUE(after.ok) << after.raw;
    // poisoned false shows that the lock was left usable after the commands run under the limit.
    EXPECT_FALSE(db->poisoned());
}

}  // namespace
}  // namespace fw
