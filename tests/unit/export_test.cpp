/*
 * Tests the export command from start to finish. Each test seeds assets and fragments through raw
 * SQL helpers, runs an export for a scope and a format, and compares every entry of the resulting
 * folder by name and content. run_export also checks where the folder sits and the shape of its
 * name, then deletes it, so a later export in the same second does not see old files. Further
 * tests cover JSON layout and escaping, rejected scopes, hostile or oversized asset names, and the
 * file-name helpers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "main/export.h"
#include "support/store_fixture.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

class ExportTest : public StoreFixture {
protected:
    // Runs a batch of statements while holding the store's lock. A failed ASSERT here returns only
    // from this helper, not from the calling test.
    void sql(const std::string& text) {
        auto guard = db->lock();
        ASSERT_TRUE(guard.ok());
        ASSERT_TRUE(guard->conn().execute_batch(text.c_str()).ok()) << text;
    }
    // Inserts an asset row with a chosen id. Both timestamps are the fixed text 't', so exports
    // can only order fragments by their own created_at.
    void asset(std::int64_t id, const std::string& name, const std::string& summary) {
        auto guard = db->lock();
        auto stmt = guard->conn().prepare(
            "INSERT INTO assets (id, name, summary, created_at, updated_at) VALUES (?1, ?2, ?3, 't', 't')");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, id).ok() && stmt->bind(2, std::string_view(name)).ok() &&
                    stmt->bind(3, std::string_view(summary)).ok());
        ASSERT_TRUE(stmt->run().ok());
    }
    // Every fragment gets the same one-entry attachments list. updated_at is created_at with 'u'
    // appended, so "T1" becomes "T1u" as the JSON tests expect. A nullopt asset_id makes the
    // fragment unfiled.
    void fragment(const std::string& content, std::optional<std::int64_t> asset_id, const std::string& created,
                  const std::string& tags = "[]", const std::string& url = "", const std::string& type = "none") {
        auto guard = db->lock();
        auto stmt = guard->conn().prepare(
            "INSERT INTO fragments (content, source_url, source_type, tags, attachments, asset_id, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, '[\"attachments/x.png\"]', ?5, ?6, ?6 || 'u')");
        ASSERT_TRUE(stmt.ok());
        ASSERT_TRUE(stmt->bind(1, std::string_view(content)).ok() && stmt->bind(2, std::string_view(url)).ok() &&
                    stmt->bind(3, std::string_view(type)).ok() && stmt->bind(4, std::string_view(tags)).ok() &&
                    stmt->bind(5, asset_id).ok() && stmt->bind(6, std::string_view(created)).ok());
        ASSERT_TRUE(stmt->run().ok());
    }

    // The Reading example, shared file names, the unfiled group, a blank and a
    // padded asset name and a fragment whose asset row is gone.
    void fill() {
        asset(1, "Reading", " Notes on books ");
        asset(2, "a/b", "first");
        asset(3, "a:b", "second");
        // Named like the unfiled group, so its fragment T5 lands in the same 收集箱 file as the
        // unfiled T4.
        asset(4, "收集箱", "named like the inbox");
        // A padded name with a summary of spaces and U+3000. The file name is trimmed to Ideas,
        // the heading keeps the padding, and no summary line is written.
        asset(5, "  Ideas  ", " \u3000 ");
        // A name of only spaces: the file is named 未命名, the heading keeps the spaces.
        asset(6, "   ", "");
        // Has no fragments, so "all" writes no file for it, and scope "7" falls back to the
        // README.
        asset(7, "Empty", "nothing here");
        fragment("  Great chapter\n", 1, "T1", R"(["book","ch1"])", "page-12", "link");
        fragment("colon first", 3, "T2");
        fragment("slash second", 2, "T3", R"(["x"])");
        // Surrounding blank lines and spaces are trimmed in text and Markdown but kept in JSON.
        fragment("\n\n  loose thought  \n", std::nullopt, "T4", "[]", "https://e.x/y", "url");
        fragment("in named inbox", 4, "T5");
        fragment("idea", 5, "T6");
        fragment("blank", 6, "T7");
        // Foreign keys are off only for the insert, so the fragment can point at asset 99, which
        // has no row.
        sql("PRAGMA foreign_keys = OFF;");
        fragment("orphan", 99, "T8");
        sql("PRAGMA foreign_keys = ON;");
    }

    // Every file of an export folder by name.
    static Files files_in(const fs::path& folder) {
        // A read failure is recorded as "<unreadable>", so the comparison fails rather than the
        // helper aborting.
        Files out;
        for (const auto& e : fs::directory_iterator(folder)) {
            auto content = read_file(e.path());
            out[e.path().filename().string()] = content.ok() ? *content : "<unreadable>";
        }
        return out;
    }

    Files run_export(const std::string& scope, const std::string& format) {
        const Json reply = ok("export_data", {{"scope", scope}, {"format", format}});
        // A non-string reply yields an empty map, so the caller's comparison fails instead of get
        // throwing.
        if (!reply.is_string()) return {};
        const fs::path folder = reply.get<std::string>();
        EXPECT_EQ(folder.parent_path(), data_dir / "exports");
        const std::string name = folder.filename().string();
        // Expected shape: "export-", eight digits, '-', six digits, 22 characters in all. The
        // checks below look for the first non-digit at 15 and none after 16.
        EXPECT_EQ(name.size(), 22u) << name;
        EXPECT_EQ(name.rfind("export-", 0), 0u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789", 7), 15u) << name;
        EXPECT_EQ(name[15], '-');
        EXPECT_EQ(name.find_first_not_of("0123456789", 16), std::string::npos) << name;
        Files out = files_in(folder);
        fs::remove_all(folder);  // exports in the same second share a folder
        return out;
    }
};

// The summary and the content are trimmed. Tags and the source share one line, with the tags
// followed by a space before the '·'.
const char* const kReadingTxt =
    "Reading\n\nNotes on books\n\n[T1]\nGreat chapter\n\n#book #ch1 \u00B7 来源: page-12\n\n----\n\n";
const char* const kReadingMd =
    "# Reading\n\n> Notes on books\n\n## T1\n\nGreat chapter\n\n#book #ch1 \u00B7 来源: page-12\n\n---\n\n";

TEST_F(ExportTest, GroupFilesInTextAndMarkdown) {
    fill();
    struct Case {
        const char* scope;
        const char* format;
        Files want;
    };
    // "+1" is accepted as id 1. Scope "99" names its file asset-99 because the asset row is
    // missing. In "all", a/b and a:b both become a_b and share one file; its heading is a:b, the
    // group of the oldest fragment (T2).
    const Case cases[] = {
        {"1", "md", {{"Reading.md", kReadingMd}}},
        {"+1", "txt", {{"Reading.txt", kReadingTxt}}},
        {"unfiled", "txt", {{"收集箱.txt", "收集箱\n\n[T4]\nloose thought\n\n来源: https://e.x/y\n\n----\n\n"}}},
        {"unfiled", "md", {{"收集箱.md", "# 收集箱\n\n## T4\n\nloose thought\n\n来源: https://e.x/y\n\n---\n\n"}}},
        {"99", "txt", {{"asset-99.txt", "asset-99\n\n[T8]\norphan\n\n----\n\n"}}},
        {"all",
         "txt",
         {
             {"Reading.txt", kReadingTxt},
             {"a_b.txt", "a:b\n\nsecond\n\n[T2]\ncolon first\n\n----\n\n[T3]\nslash second\n\n#x\n\n----\n\n"},
             {"收集箱.txt",
              "收集箱\n\n[T4]\nloose thought\n\n来源: https://e.x/y\n\n----\n\n[T5]\nin named inbox\n\n----\n\n"},
             {"Ideas.txt", "  Ideas  \n\n[T6]\nidea\n\n----\n\n"},
             {"未命名.txt", "   \n\n[T7]\nblank\n\n----\n\n"},
             {"asset-99.txt", "asset-99\n\n[T8]\norphan\n\n----\n\n"},
         }},
        {"all",
         "md",
         {
             {"Reading.md", kReadingMd},
             {"a_b.md", "# a:b\n\n> second\n\n## T2\n\ncolon first\n\n---\n\n## T3\n\nslash second\n\n#x\n\n---\n\n"},
             {"收集箱.md",
              "# 收集箱\n\n## T4\n\nloose thought\n\n来源: https://e.x/y\n\n---\n\n## T5\n\nin named inbox\n\n---\n\n"},
             {"Ideas.md", "#   Ideas  \n\n## T6\n\nidea\n\n---\n\n"},
             {"未命名.md", "#    \n\n## T7\n\nblank\n\n---\n\n"},
             {"asset-99.md", "# asset-99\n\n## T8\n\norphan\n\n---\n\n"},
         }},
        // Anything but exactly "json" or "md" is text.
        {"1", "MD", {{"Reading.txt", kReadingTxt}}},
        {"1", "JSON", {{"Reading.txt", kReadingTxt}}},
        {"1", "markdown", {{"Reading.txt", kReadingTxt}}},
        {"1", "", {{"Reading.txt", kReadingTxt}}},
        // No fragments selected.
        {"7", "txt", {{"README.txt", "Ferrowyn 导出（暂无想法）\n"}}},
        {"424242", "md", {{"README.md", "Ferrowyn 导出（暂无想法）\n"}}},
        {"-5", "txt", {{"README.txt", "Ferrowyn 导出（暂无想法）\n"}}},
        {"-5", "json", {{"ferrowyn.json", "[]"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_export(c.scope, c.format), c.want) << "scope " << c.scope << ", format " << c.format;
    }
}

// With no fragments, text and Markdown write only a README, and JSON writes an empty array.
TEST_F(ExportTest, EmptyStore) {
    EXPECT_EQ(run_export("all", "txt"), (Files{{"README.txt", "Ferrowyn 导出（暂无想法）\n"}}));
    EXPECT_EQ(run_export("all", "md"), (Files{{"README.md", "Ferrowyn 导出（暂无想法）\n"}}));
    EXPECT_EQ(run_export("all", "json"), (Files{{"ferrowyn.json", "[]"}}));
    EXPECT_EQ(run_export("unfiled", "json"), (Files{{"ferrowyn.json", "[]"}}));
}

TEST_F(ExportTest, JsonIsPrettyWithSevenKeysAndUntrimmedContent) {
    fill();
    // Keys come in alphabetical order, indented by two spaces. The content keeps its leading
    // spaces and trailing newline.
    EXPECT_EQ(run_export("1", "json"), (Files{{"ferrowyn.json", R"([
  {
    "asset": "Reading",
    "content": "  Great chapter\n",
    "created_at": "T1",
    "source_type": "link",
    "source_url": "page-12",
    "tags": [
      "book",
      "ch1"
    ],
    "updated_at": "T1u"
  }
])"}}));
    // A missing asset row gives null, as does an unfiled fragment; oldest first.
    sql("UPDATE fragments SET asset_id = NULL WHERE content = 'idea'");
    // Both unfiled fragments come out oldest first, T4 then T6, each with a null asset.
    EXPECT_EQ(run_export("unfiled", "json"), (Files{{"ferrowyn.json", R"([
  {
    "asset": null,
    "content": "\n\n  loose thought  \n",
    "created_at": "T4",
    "source_type": "url",
    "source_url": "https://e.x/y",
    "tags": [],
    "updated_at": "T4u"
  },
  {
    "asset": null,
    "content": "idea",
    "created_at": "T6",
    "source_type": "none",
    "source_url": "",
    "tags": [],
    "updated_at": "T6u"
  }
])"}}));
    // Asset 99 has no row, so its fragment's asset is null too.
    const Files orphan = run_export("99", "json");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_NE(orphan.at("ferrowyn.json").find("\"asset\": null"), std::string::npos);
}

TEST_F(ExportTest, JsonEscapesOnlyWhatJsonRequires) {
    fragment("q\"b\\s\nl\tt\x01 \u00E9\u4E2D/", std::nullopt, "T1", R"(["t\"1"])");
    EXPECT_EQ(run_export("all", "json"), (Files{{"ferrowyn.json", "[\n  {\n    \"asset\": null,\n"
                                                                  "    \"content\": \"q\\\"b\\\\s\\nl\\tt\\u0001 \u00E9\u4E2D/\",\n"
                                                                  "    \"created_at\": \"T1\",\n"
                                                                  "    \"source_type\": \"none\",\n"
                                                                  "    \"source_url\": \"\",\n"
                                                                  "    \"tags\": [\n      \"t\\\"1\"\n    ],\n"
                                                                  "    \"updated_at\": \"T1u\"\n  }\n]"}}));
}

TEST_F(ExportTest, InvalidScopeLeavesAnEmptyFolder) {
    // Rejected forms include surrounding spaces, a decimal, a lone sign, a doubled sign, a value
    // one past the int64 maximum, and "Unfiled" and "ALL" in the wrong case.
    for (const char* scope : {"", "abc", " 1", "1 ", "1.0", "+", "--1", "9223372036854775808", "Unfiled", "ALL"}) {
        EXPECT_EQ(fails("export_data", {{"scope", scope}, {"format", "txt"}}), "无效的导出范围") << scope;
    }
    // The folder is made before the scope is checked, so each rejected call leaves an empty
    // folder, and at least one must exist.
    std::size_t folders = 0;
    for (const auto& e : fs::directory_iterator(data_dir / "exports")) {
        ++folders;
        EXPECT_TRUE(fs::is_empty(e.path()));
    }
    EXPECT_GE(folders, 1u);
    // Leaving out format gives an error that names it.
    EXPECT_NE(fails("export_data", {{"scope", "all"}}).find("format"), std::string::npos);
}

TEST_F(ExportTest, AssetNamesNeverWriteOutsideTheExportFolder) {
    // Slashes and backslashes become underscores, while dots stay. So "../../escape" gives
    // ".._.._escape.txt", and ".." gives "...txt".
    asset(1, "../../escape", "");
    asset(2, "..", "");
    asset(3, "sub/dir\\x", "");
    for (std::int64_t id = 1; id <= 3; ++id) fragment("c", id, "T" + std::to_string(id));
    // Takes a snapshot of every path under the temporary directory, to show afterwards that
    // nothing was written outside the export folder.
    const auto tree = [&] {
        std::set<fs::path> paths;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path())) paths.insert(e.path());
        return paths;
    };
    const std::set<fs::path> before = tree();
    const fs::path folder = ok("export_data", {{"scope", "all"}, {"format", "txt"}}).get<std::string>();
    EXPECT_EQ(files_in(folder), (Files{{".._.._escape.txt", "../../escape\n\n[T1]\nc\n\n----\n\n"},
                                       {"...txt", "..\n\n[T2]\nc\n\n----\n\n"},
                                       {"sub_dir_x.txt", "sub/dir\\x\n\n[T3]\nc\n\n----\n\n"}}));
    // Everything new is the export folder or lies directly in it.
    for (const auto& p : tree()) {
        if (before.count(p)) continue;
        EXPECT_TRUE(p == folder || p.parent_path() == folder) << p;
    }
}

TEST_F(ExportTest, NameWithNulByteIsRefusedNotCut) {
    // The export fails with the OS error for an invalid argument instead of writing a file cut at
    // the NUL. Every export folder stays empty.
    asset(1, std::string("a\0/b", 4), "");
    fragment("c", 1, "T1");
    EXPECT_EQ(fails("export_data", {{"scope", "all"}, {"format", "md"}}), "Invalid argument (os error 22)");
    for (const auto& e : fs::directory_iterator(data_dir / "exports")) EXPECT_TRUE(fs::is_empty(e.path()));
}

// Linux takes file names of at most 255 bytes. A longer group name is cut at
// a character boundary before the extension; groups whose cut names meet
// share the file, under the heading of the oldest fragment's group.
TEST_F(ExportTest, LongNamesAreCutToFitTheFileNameLimit) {
    const auto times = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    // Each 想 is 3 bytes. Markdown leaves 255 - 3 = 252 bytes, which is exactly 84 characters. Text
    // leaves 251 bytes, which fits 83 characters (249 bytes). Assets 1 and 2 cut to the same name
    // and share a file; its heading comes from asset 2, the group of the oldest fragment, T1.
    const std::string xiang90 = times("想", 90);  // 270 bytes
    asset(1, xiang90, "");
    asset(2, xiang90 + "B", "second");
    asset(3, std::string(300, 'a'), "");
    // 250 + 3 = 253 bytes. Both limits (252 and 251) fall inside the final character, so the whole
    // character is dropped, leaving 250 c's.
    asset(4, std::string(250, 'c') + "想", "");  // the cut falls inside the last character
    // Fits Markdown's 252 bytes exactly, but is cut to 251 for text.
    asset(5, std::string(252, 'b'), "");
    fragment("one", 2, "T1");
    fragment("two", 1, "T2");
    fragment("three", 3, "T3");
    fragment("four", 4, "T4");
    fragment("five", 5, "T5");

    struct Case {
        const char* format;
        Files expected;
    };
    const Case cases[] = {
        {"md",
         {{times("想", 84) + ".md",
           "# " + xiang90 + "B\n\n> second\n\n## T1\n\none\n\n---\n\n## T2\n\ntwo\n\n---\n\n"},
          {std::string(252, 'a') + ".md", "# " + std::string(300, 'a') + "\n\n## T3\n\nthree\n\n---\n\n"},
          {std::string(250, 'c') + ".md", "# " + std::string(250, 'c') + "想\n\n## T4\n\nfour\n\n---\n\n"},
          {std::string(252, 'b') + ".md", "# " + std::string(252, 'b') + "\n\n## T5\n\nfive\n\n---\n\n"}}},
        {"txt",
         {{times("想", 83) + ".txt", xiang90 + "B\n\nsecond\n\n[T1]\none\n\n----\n\n[T2]\ntwo\n\n----\n\n"},
          {std::string(251, 'a') + ".txt", std::string(300, 'a') + "\n\n[T3]\nthree\n\n----\n\n"},
          {std::string(250, 'c') + ".txt", std::string(250, 'c') + "想\n\n[T4]\nfour\n\n----\n\n"},
          {std::string(251, 'b') + ".txt", std::string(252, 'b') + "\n\n[T5]\nfive\n\n----\n\n"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(run_export("all", c.format), c.expected) << c.format;

    // Whole characters are dropped from the end until the name fits the byte count: "短" is 3
    // bytes, so a limit of 2 leaves nothing, and a limit of 3 keeps only "a".
    EXPECT_EQ(fit_file_name("短", 2), "");
    EXPECT_EQ(fit_file_name("a短", 3), "a");
    EXPECT_EQ(fit_file_name("a短", 4), "a短");
}

TEST_F(ExportTest, HelperRules) {
    EXPECT_EQ(filter_file_name_chars("\\/:*?\"<>|x\t."), "_________x\t.");
    // Besides replacing characters, safe_file_name trims surrounding whitespace, including U+3000
    // and the newline, and turns an empty result into 未命名.
    const std::pair<const char*, const char*> names[] = {
        {"a?b", "a_b"}, {"  Ideas  ", "Ideas"}, {"", "未命名"}, {" \u3000\n", "未命名"}, {"/", "_"},
    };
    for (const auto& [in, out] : names) EXPECT_EQ(safe_file_name(in), out) << in;
    // Each tag gets a leading '#', and the order is kept.
    EXPECT_EQ(format_hashtags({"idea", "work"}), (std::vector<std::string>{"#idea", "#work"}));
}

}  // namespace
}  // namespace fw
