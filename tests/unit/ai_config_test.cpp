/*
 * Tests how the AI settings record is read and written, and how two commands load and store it.
 * The first tests need no fixture. They cover the defaults, parsing text (keyed objects,
 * positional arrays, error texts with line and column, a nesting bound), reading an already-parsed
 * Json value, and the exact pretty layout of the file. The fixture tests then drive get_ai_config
 * and set_ai_config. The API key lives in the app's secret entry, while the other fields live in
 * ai.json under config_dir. These tests pin how the file, the secret entry and config-folder
 * errors combine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ai/ai_config.h"
#include "support/store_fixture.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Starts from the defaults and applies one change, so each expected value only spells out the
// fields that differ from default_ai_config().
AiConfig with(std::function<void(AiConfig&)> change) {
    AiConfig c = default_ai_config();
    change(c);
    return c;
}

// The command test below expects these same six values, in this order, in the reply of
// get_ai_config when no file exists.
TEST(AiConfigDefaults, AreTheDocumentedValues) {
    const AiConfig c = default_ai_config();
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.provider, "deepseek");
    EXPECT_EQ(c.deepseek_api_key, "");
    EXPECT_EQ(c.deepseek_model, "deepseek-chat");
    EXPECT_EQ(c.local_base_url, "http://localhost:11434/v1");
    EXPECT_EQ(c.local_model, "deepseek-r1:1.5b");
}

// One parse case: either expected holds the whole config a success must equal, or it is empty and
// error_part must appear in the error text.
struct TextCase {
    const char* name;
    std::string text;
    std::optional<AiConfig> expected;  // none: an error containing `error_part`
    std::string error_part;
};

// Rules the table pins: keys match exactly and case-sensitively after escapes are decoded. Unknown
// keys are skipped whatever their content. Text values are kept as written, without trimming. An
// array fills the fields in declaration order and may be shorter than six. A known key given twice
// fails even with the same value. Errors carry a 1-based line and column. For the nesting bound,
// the object is level 1, so 511 brackets reach 512 levels and pass. The 512th bracket opens level
// 513 and fails at column 10 + 512 = 522, or at column 521 when the prefix has no space.
TEST(AiConfigText, ReadsObjectsAndArraysByTheRules) {
    const std::vector<TextCase> cases = {
        {"empty object", "{}", default_ai_config(), ""},
        {"only enabled", R"({"enabled": true})", with([](AiConfig& c) { c.enabled = true; }), ""},
        {"all six, texts unchanged",
         R"({"enabled":false,"provider":"Local","deepseek_api_key":" k ","deepseek_model":"","local_base_url":" http://x/v1 ","local_model":"模型"})",
         with([](AiConfig& c) {
             c.provider = "Local";
             c.deepseek_api_key = " k ";
             c.deepseek_model = "";
             c.local_base_url = " http://x/v1 ";
             c.local_model = "模型";
         }),
         ""},
        {"other keys skipped whatever their value",
         R"({"theme": {"enabled": "x", "a": [1, {"b": null}]}, "Enabled": 3, "enabled": true, "n": [[]]})",
         with([](AiConfig& c) { c.enabled = true; }), ""},
        {"escaped key names the field", R"({"\u0065nabled": true})", with([](AiConfig& c) { c.enabled = true; }), ""},
        {"array of two", R"([true, "local"])",
         with([](AiConfig& c) {
             c.enabled = true;
             c.provider = "local";
         }),
         ""},
        {"empty array", "[]", default_ai_config(), ""},
        {"array of six", R"([true,"p","k","m","u","l"])",
         AiConfig{true, "p", "k", "m", "u", "l"}, ""},
        {"whitespace after the value", "{}\n \t\r\n", default_ai_config(), ""},
        {"enabled as a string", R"({"enabled": "true"})", std::nullopt,
         "invalid type: string \"true\", expected a boolean at line 1, column 18"},
        {"provider null", R"({"provider": null})", std::nullopt, "invalid type: null, expected a string at line 1"},
        {"provider a number", R"({"provider": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"model an object", R"({"local_model": {}})", std::nullopt, "invalid type: map, expected a string"},
        {"enabled twice, same value", R"({"enabled": true, "enabled": true})", std::nullopt,
         "duplicate field `enabled` at line 1, column 27"},
        {"provider twice", R"({"provider": "a", "x": 1, "provider": "a"})", std::nullopt, "duplicate field `provider`"},
        {"seven elements", R"([true,"p","k","m","u","l","x"])", std::nullopt,
         "invalid length, expected struct AiConfig with at most 6 elements"},
        {"array element of the wrong kind", R"([true, 5])", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"array element a sequence", R"([[true]])", std::nullopt, "invalid type: sequence, expected a boolean"},
        {"a string", R"("x")", std::nullopt, "invalid type: string \"x\", expected struct AiConfig"},
        {"a number", "12", std::nullopt, "invalid type: integer `12`, expected struct AiConfig"},
        {"null", "null", std::nullopt, "invalid type: null, expected struct AiConfig"},
        {"a second object", "{} {}", std::nullopt, "parse error at line 1, column 4"},
        {"a stray character", "{}x", std::nullopt, "parse error at line 1, column 3"},
        {"empty text", "", std::nullopt, "parse error at line 1, column 1"},
        {"whitespace only", " \n ", std::nullopt, "parse error at line 2"},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "parse error at line 1, column 1"},
        {"syntax error on line 2", "{\n  \"enabled\": @\n}", std::nullopt, "parse error at line 2, column 14"},
        {"type error on line 3", "{\n\"provider\": \"x\",\n\"enabled\": \"yes\"}", std::nullopt,
         "expected a boolean at line 3, column 16"},
        // A number too large for a double is a reading error with its place, too.
        {"number overflow at the top", "1e999", std::nullopt,
         "number overflow parsing '1e999' at line 1, column 5"},
        {"number overflow in a skipped key", "{\n  \"theme\": -1e999\n}", std::nullopt,
         "number overflow parsing '-1e999' at line 2, column 17"},
        {"number overflow as enabled", R"({"enabled": 2E+400})", std::nullopt,
         "number overflow parsing '2E+400' at line 1, column 18"},
        // The first problem in reading order wins over a later syntax error.
        {"type error before a syntax error", R"({"enabled": 1, )", std::nullopt, "invalid type: integer `1`"},
        // Nesting is bounded as in the bridge, even inside a skipped key.
        {"skipped key nested to the bound", "{\"theme\": " + std::string(511, '[') + std::string(511, ']') + "}",
         default_ai_config(), ""},
        {"skipped key nested past the bound", "{\"theme\": " + std::string(512, '[') + std::string(512, ']') + "}",
         std::nullopt, "JSON nested deeper than 512 levels at line 1, column 522"},
        {"a megabyte of brackets", "{\"theme\":" + std::string(1 << 20, '['), std::nullopt,
         "JSON nested deeper than 512 levels at line 1, column 521"},
        {"brackets inside a text", R"({"theme": "[[[\"{{{", "enabled": true})",
         with([](AiConfig& c) { c.enabled = true; }), ""},
        {"type error before deep nesting", "{\"enabled\": 1, \"x\": " + std::string(600, '['), std::nullopt,
         "invalid type: integer `1`"},
    };
    // SCOPED_TRACE adds the case name to every failure message. A success case compares the whole
    // struct. A failure case only needs error_part as a substring, so the message may carry more
    // text after it.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = parse_ai_config_text(tc.text);
        if (tc.expected) {
            // ASSERT_TRUE returns from the whole test, so a success case that fails to parse stops
            // the loop before the later cases run.
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, *tc.expected);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_NE(got.error().find(tc.error_part), std::string::npos) << got.error();
        }
    }
}

// Applies the text rules to a Json value that is already parsed. "Provider" with a capital letter
// and the nested "theme" are both skipped as unknown keys.
TEST(AiConfigValue, ReadsArgumentValuesByTheSameRules) {
    EXPECT_EQ(*ai_config_from_json(Json::object()), default_ai_config());
    EXPECT_EQ(*ai_config_from_json(Json::parse(R"({"enabled":true,"Provider":"x","theme":{"a":1}})")),
              with([](AiConfig& c) { c.enabled = true; }));
    EXPECT_EQ(*ai_config_from_json(Json::parse(R"([true,"local"])")), with([](AiConfig& c) {
                  c.enabled = true;
                  c.provider = "local";
              }));
    // Each pair is an input and its complete error text. Errors read from a value are compared
    // whole, and unlike text errors they carry no line or column.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"local_base_url":null})", "invalid type: null, expected a string"},
        {R"([1,2,3,4,5,6,7])", "invalid length, expected struct AiConfig with at most 6 elements"},
        {R"("config")", "invalid type: string \"config\", expected struct AiConfig"},
        {"true", "invalid type: boolean `true`, expected struct AiConfig"},
        {"null", "invalid type: null, expected struct AiConfig"},
    };
    for (const auto& [json, error] : failures) {
        auto got = ai_config_from_json(Json::parse(json));
        ASSERT_FALSE(got.ok()) << json;
        EXPECT_EQ(got.error(), error);
    }
}

TEST(AiConfigFile, HasTheExactPrettyLayoutWithEscapes) {
    AiConfig c;
    c.enabled = true;
    c.provider = "a\"b\\c";
    // The explicit length 7, plus a separately appended '\0', keeps a NUL byte at the end; a plain
    // literal would stop at the NUL.
    c.deepseek_model = std::string("\b\t\n\f\r\x01\x1f", 7) + std::string(1, '\0');
    c.local_base_url = "http://localhost:11434/v1";
    c.local_model = "模型\x7f";
    EXPECT_EQ(ai_config_file_text(c),
              "{\n"
              "  \"enabled\": true,\n"
              "  \"provider\": \"a\\\"b\\\\c\",\n"
              "  \"deepseek_api_key\": \"\",\n"
              "  \"deepseek_model\": \"\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000\",\n"
              "  \"local_base_url\": \"http://localhost:11434/v1\",\n"
              "  \"local_model\": \"模型\x7f\"\n"
              "}");
    // What is written reads back unchanged.
    EXPECT_EQ(*parse_ai_config_text(ai_config_file_text(c)), c);
}

// file() is ai.json inside the fixture's config_dir. write() creates that folder first, because
// the folder may not exist yet, and asserts the atomic write succeeded.
class AiSettingsCommandsTest : public StoreFixture {
protected:
    fs::path file() const { return config_dir / "ai.json"; }
    void write(const std::string& text) {
        fs::create_directories(config_dir);
        ASSERT_TRUE(write_file_atomic(file(), text).ok());
    }
    std::string content() { return read_file(file()).value(); }

    // Every field holds a non-default value: a key, a non-ASCII model name and a URL with spaces
    // around it. This shows that set and get pass each value through unaltered.
    Json full_config() {
        return Json{{"enabled", true},          {"provider", "Local"},
                    {"deepseek_api_key", "sk-secret-123"}, {"deepseek_model", "深度 模型"},
                    {"local_base_url", "  http://127.0.0.1:9/v1 "}, {"local_model", "m"}};
    }
};

// A first read creates config_dir but writes no file. The reply is the defaults in compact form,
// in field order, unlike the pretty layout used for the file.
TEST_F(AiSettingsCommandsTest, FirstReadGivesDefaultsAndCreatesTheFolder) {
    ASSERT_FALSE(fs::exists(config_dir));
    const CallReply r = call("get_ai_config");
    ASSERT_TRUE(r.ok) << r.raw;
    EXPECT_EQ(r.raw,
              R"({"enabled":false,"provider":"deepseek","deepseek_api_key":"","deepseek_model":"deepseek-chat",)"
              R"("local_base_url":"http://localhost:11434/v1","local_model":"deepseek-r1:1.5b"})");
    EXPECT_TRUE(fs::is_directory(config_dir));
    EXPECT_FALSE(fs::exists(file()));
}

// set_ai_config replies null. The real key goes to app->secret, and the file records an empty key
// in its place, as checked by the exact text. get_ai_config merges the two back into one reply.
TEST_F(AiSettingsCommandsTest, SaveKeepsTheKeyInTheStoreAndTheRestInTheFile) {
    EXPECT_TRUE(ok("set_ai_config", {{"config", full_config()}}).is_null());
    EXPECT_EQ(app->secret, "sk-secret-123");
    const std::string text = content();
    EXPECT_EQ(text.find("sk-secret-123"), std::string::npos);
    EXPECT_EQ(text,
              "{\n  \"enabled\": true,\n  \"provider\": \"Local\",\n  \"deepseek_api_key\": \"\",\n"
              "  \"deepseek_model\": \"深度 模型\",\n  \"local_base_url\": \"  http://127.0.0.1:9/v1 \",\n"
              "  \"local_model\": \"m\"\n}");
    // get_ai_config hands back the same six values, the key included.
    EXPECT_EQ(ok("get_ai_config"), full_config());

    // An empty key removes the entry; later loads give an empty key.
    Json cleared = full_config();
    // An empty key removes the secret entry instead of storing an empty one, so has_value() turns
    // false.
    cleared["deepseek_api_key"] = "";
    ok("set_ai_config", {{"config", cleared}});
    EXPECT_FALSE(app->secret.has_value());
    EXPECT_EQ(ok("get_ai_config")["deepseek_api_key"], "");
}

// On read, the store's key wins when the store has an entry and can be read; otherwise the file's
// key is used. A later save moves a key found only in the file into the store and blanks it in the
// file.
TEST_F(AiSettingsCommandsTest, KeyInTheFileIsUsedUntilTheNextSaveMovesIt) {
    write(R"({"enabled": true, "deepseek_api_key": "sk-old"})");
    EXPECT_EQ(ok("get_ai_config")["deepseek_api_key"], "sk-old");
    // An entry in the store wins over the file.
    app->secret = "sk-store";
    EXPECT_EQ(ok("get_ai_config")["deepseek_api_key"], "sk-store");
    // A store that cannot be read counts as one without an entry.
    app->secret_read_error = "store unreachable";
    EXPECT_EQ(ok("get_ai_config")["deepseek_api_key"], "sk-old");
    // Both must be cleared so that the next load falls back to the file's "sk-old", which the save
    // below then moves into the store.
    app->secret_read_error.reset();
    app->secret.reset();

    Json loaded = ok("get_ai_config");
    ok("set_ai_config", {{"config", loaded}});
    EXPECT_EQ(app->secret, "sk-old");
    EXPECT_EQ(parse_ai_config_text(content())->deepseek_api_key, "");
}

// A failed secret write is replied with the store's own text. ai.json keeps its earlier content,
// both when storing a key and when clearing one.
TEST_F(AiSettingsCommandsTest, StoreFailureRepliesItsTextAndLeavesTheFile) {
    write("{\"enabled\": false}");
    app->secret_write_error = "The collection is locked";
    EXPECT_EQ(fails("set_ai_config", {{"config", full_config()}}), "The collection is locked");
    Json cleared = full_config();
    cleared["deepseek_api_key"] = "";
    EXPECT_EQ(fails("set_ai_config", {{"config", cleared}}), "The collection is locked");
    EXPECT_EQ(content(), "{\"enabled\": false}");
}

TEST_F(AiSettingsCommandsTest, MalformedFileFailsEveryReadUntilSaved) {
    write("{\"enabled\": true,\n}");
    const std::string e = fails("get_ai_config");
    EXPECT_NE(e.find("parse error at line 2, column 1"), std::string::npos) << e;
    EXPECT_EQ(fails("get_ai_config"), e);
    EXPECT_EQ(content(), "{\"enabled\": true,\n}");  // a read never rewrites it

    write("");
    EXPECT_NE(fails("get_ai_config").find("parse error at line 1, column 1"), std::string::npos);

    write(R"({"enabled": "true"})");
    EXPECT_NE(fails("get_ai_config").find("invalid type: string \"true\", expected a boolean"), std::string::npos);

    ok("set_ai_config", {{"config", Json::object()}});
    EXPECT_EQ(ok("get_ai_config")["provider"], "deepseek");
}

// The column points at the number's last character: in `  "timeout": 1e999` the final 9 is column
// 18. An overflowing number fails even under a key that is otherwise ignored.
TEST_F(AiSettingsCommandsTest, NumberTooLargeInTheFileNamesItsPlace) {
    write("{\n  \"enabled\": true,\n  \"timeout\": 1e999\n}");
    EXPECT_EQ(fails("get_ai_config"), "number overflow parsing '1e999' at line 3, column 18");
}

// Unlike a parse or type error, a file whose text is not valid UTF-8 (here a lone 0xFF byte) gives
// the defaults. So does a path that cannot be read as a file. The store's key is still filled into
// the reply.
TEST_F(AiSettingsCommandsTest, UnreadableOrNonUtf8FileGivesDefaults) {
    app->secret = "sk-kept";
    write("{\"enabled\": true, \"provider\": \"\xff\"}");
    Json got = ok("get_ai_config");
    EXPECT_EQ(got["enabled"], false);
    EXPECT_EQ(got["deepseek_api_key"], "sk-kept");

    fs::remove(file());
    fs::create_directories(file());  // a folder where the file should be
    // Reading through the folder gives defaults, but saving over it fails with the "(os error N)"
    // form of the system's error text.
    EXPECT_EQ(ok("get_ai_config")["provider"], "deepseek");
    // Saving over it fails with the file system's text.
    EXPECT_NE(fails("set_ai_config", {{"config", Json::object()}}).find("(os error"), std::string::npos);
}

// When the config folder lookup fails, each of the three commands replies with exactly that text;
// ai_suggest needs the folder too.
TEST_F(AiSettingsCommandsTest, ConfigFolderFailures) {
    app->config_dir_error = "unknown path";
    EXPECT_EQ(fails("get_ai_config"), "unknown path");
    EXPECT_EQ(fails("set_ai_config", {{"config", Json::object()}}), "unknown path");
    EXPECT_EQ(fails("ai_suggest", {{"content", "x"}, {"assets", Json::array()}}), "unknown path");
    app->config_dir_error.reset();

    // A folder that cannot be created: its parent is a file.
    const fs::path blocker = tmp.path() / "blocker";
    std::ofstream(blocker) << "x";
    TestAppHandle blocked(blocker / kAppIdentifier);
    auto path = ai_config_path(blocked);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), os_error_text(ENOTDIR));
}

// Argument errors are prefixed with the argument and command names. They stop the command before
// the file or the secret entry is touched. test_ai decodes `config` by the same rules.
TEST_F(AiSettingsCommandsTest, ArgumentErrorsWriteNothing) {
    EXPECT_EQ(fails("set_ai_config"),
              "invalid args `config` for command `set_ai_config`: command set_ai_config missing required key config");
    EXPECT_EQ(fails("set_ai_config", {{"config", "x"}}),
              "invalid args `config` for command `set_ai_config`: invalid type: string \"x\", expected struct AiConfig");
    EXPECT_EQ(fails("set_ai_config", {{"config", {{"enabled", 1}}}}),
              "invalid args `config` for command `set_ai_config`: invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(fails("test_ai", {{"config", nullptr}}),
              "invalid args `config` for command `test_ai`: invalid type: null, expected struct AiConfig");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(app->secret.has_value());
}

}  // namespace
}  // namespace fw
