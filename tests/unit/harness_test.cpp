#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/app_identity.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct HarnessRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the harness as a child process with `args`, feeding `input` on its
// standard input, with HOME and the XDG folders inside the test's folder.
class HarnessTest : public ::testing::Test {
protected:
    fs::path home() const { return tmp.path() / "home"; }
    fs::path config() const { return tmp.path() / "config"; }

    HarnessRun run(const std::vector<std::string>& args, const std::string& input) {
        fs::create_directories(home());
        fs::create_directories(config());
        std::vector<std::string> argv = {FERROWYN_HARNESS_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto child = testing_support::run_child(argv,
                                                      {{"HOME", home().string()},
                                                       {"XDG_CONFIG_HOME", config().string()},
                                                       {"XDG_DATA_HOME", (tmp.path() / "data-home").string()}},
                                                      input, tmp.path() / "streams");
        EXPECT_TRUE(child.spawned);
        HarnessRun r;
        if (!child.spawned) return r;
        r.status = child.status;
        std::istringstream text(child.out);
        for (std::string line; std::getline(text, line);) r.lines.push_back(line);
        r.err = child.err;
        return r;
    }

    TempDir tmp;
};

TEST_F(HarnessTest, AnswersOneLinePerCallInOrder) {
    const HarnessRun r = run({"invoke"},
                      "{\"cmd\":\"app_version\"}\n"
                      "{\"id\":\"a\",\"cmd\":\"create_asset\",\"args\":{\"name\":\"想法\"}}\n"
                      "\n"
                      "{\"id\":[1,{\"x\":null}],\"cmd\":\"add_fragment\",\"args\":{\"content\":\"c\",\"tags\":[\"标签\"],\"assetId\":1}}\n"
                      "{\"cmd\":\"nope\"}\n"
                      "{\"id\":7,\"cmd\":\"add_fragment\",\"args\":{\"content\":\"c\"}}\n"
                      "not json\n"
                      "{\"id\":8}\n"
                      "{\"cmd\":\"list_fragments\",\"args\":{\"filter\":\"asset:1\"}}");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 8u) << r.err;
    EXPECT_EQ(r.lines[0], std::string(R"({"id":0,"ok":true,"value":")") + kAppVersion + "\"}");

    const Json asset = Json::parse(r.lines[1]);
    EXPECT_EQ(asset["id"], "a");
    EXPECT_EQ(asset["ok"], true);
    EXPECT_EQ(asset["value"]["name"], "想法");
    // Non-ASCII text travels unescaped.
    EXPECT_NE(r.lines[1].find("\"name\":\"想法\""), std::string::npos);

    const Json frag = Json::parse(r.lines[2]);
    EXPECT_EQ(frag["id"], Json::parse(R"([1,{"x":null}])"));
    EXPECT_EQ(frag["value"]["asset_name"], "想法");
    EXPECT_NE(r.lines[2].find("\"tags\":[\"标签\"]"), std::string::npos);

    EXPECT_EQ(r.lines[3], R"({"id":4,"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(r.lines[4],
              R"({"id":7,"ok":false,"error":"invalid args `tags` for command `add_fragment`: command add_fragment missing required key tags"})");
    const Json bad_line = Json::parse(r.lines[5]);
    EXPECT_EQ(bad_line["id"], 6);
    EXPECT_EQ(bad_line["ok"], false);
    const Json no_cmd = Json::parse(r.lines[6]);
    EXPECT_EQ(no_cmd["id"], 8);
    EXPECT_EQ(no_cmd["ok"], false);

    const Json list = Json::parse(r.lines[7]);
    EXPECT_EQ(list["id"], 8);
    ASSERT_EQ(list["value"].size(), 1u);

    // The default data folder was made and holds the store.
    EXPECT_TRUE(fs::is_regular_file(home() / "Ferrowyn" / "ferrowyn.db"));
    EXPECT_TRUE(fs::is_directory(home() / "Ferrowyn" / "attachments"));
    EXPECT_TRUE(fs::is_directory(home() / "Ferrowyn" / "exports"));
}

TEST_F(HarnessTest, UsesTheFolderNamedInLocationFile) {
    const fs::path chosen = tmp.path() / "chosen place";
    fs::create_directories(chosen);
    fs::create_directories(config() / kAppIdentifier);
    std::ofstream(config() / kAppIdentifier / "location.txt") << "\u3000" << chosen.string() << "\n";
    const HarnessRun r = run({"invoke"}, "{\"cmd\":\"data_root\"}\n");
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    const Json reply = Json::parse(r.lines[0]);
    EXPECT_TRUE(fs::equivalent(reply["value"].get<std::string>(), chosen)) << r.lines[0];
    EXPECT_FALSE(fs::exists(home() / "Ferrowyn"));

    // A location that is no folder falls back to the profile folder.
    std::ofstream(config() / kAppIdentifier / "location.txt") << (tmp.path() / "missing").string();
    const HarnessRun fallback = run({"invoke"}, "{\"cmd\":\"data_root\"}\n");
    ASSERT_EQ(fallback.lines.size(), 1u) << fallback.err;
    EXPECT_TRUE(fs::equivalent(Json::parse(fallback.lines[0])["value"].get<std::string>(), home() / "Ferrowyn"));
}

TEST_F(HarnessTest, StoreThatCannotOpenEndsWith101) {
    fs::create_directories(home());
    std::ofstream(home() / "Ferrowyn") << "a file where the folder belongs";
    const HarnessRun r = run({"invoke"}, "{\"cmd\":\"app_version\"}\n");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.err.rfind("无法创建 Ferrowyn 数据目录: ", 0), 0u) << r.err;
}

TEST_F(HarnessTest, DeeplyNestedLinesAreRefusedAndTheHarnessGoesOn) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');  // 200 KB
    const HarnessRun r =
        run({"invoke"}, R"({"id":1,"cmd":"add_fragment","args":{"content":"x","tags":[],"extra":)" + deep + "}}\n" +
                            R"({"id":2,"cmd":"add_fragment","args":{"content":"y","tags":[],"extra":[[{"a":[[1]]}]]}})" +
                            "\n{\"id\":3,\"cmd\":\"list_fragments\",\"args\":{\"filter\":\"__all\"}}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    // The id of a refused line cannot be read: it is the line's number.
    EXPECT_EQ(r.lines[0], R"({"id":0,"ok":false,"error":"invalid request line: JSON nested deeper than 512 levels"})");
    const Json added = Json::parse(r.lines[1]);
    EXPECT_EQ(added["ok"], true) << r.lines[1];
    const Json list = Json::parse(r.lines[2]);
    ASSERT_EQ(list["value"].size(), 1u) << r.lines[2];
    EXPECT_EQ(list["value"][0]["content"], "y");
}

// `serve` as a running child process, with raw HTTP requests so that every
// header is the test's own.
class ServeModeTest : public HarnessTest {
protected:
    // Options after `serve`.
    virtual std::vector<std::string> serve_options() { return {}; }

    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(config());
        std::vector<std::string> argv = {FERROWYN_HARNESS_PATH, "serve"};
        for (auto& o : serve_options()) argv.push_back(o);
        server_ = std::make_unique<testing_support::Subprocess>(
            argv,
            std::map<std::string, std::string>{{"HOME", home().string()},
                                               {"XDG_CONFIG_HOME", config().string()},
                                               {"XDG_DATA_HOME", (tmp.path() / "data-home").string()}});
        ASSERT_TRUE(server_->started());
        const auto line = server_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << "the server never said where it listens";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(listening http://127\.0\.0\.1:(\d+)/ token ([0-9a-f]{32}))")))
            << *line;
        port_ = std::stoi(m[1]);
        token_ = m[2];
        host_ = "127.0.0.1:" + std::to_string(port_);
    }

    // Ends the server the way the browser tests do (closing its input); its
    // exit status.
    int stop() {
        if (!server_) return -1;
        server_->close_input();
        const int status = server_->wait();
        server_.reset();
        return status;
    }
    void TearDown() override { stop(); }

    // `answered_first`: the ordinary call must be answered while every slow
    // client is still connected.
    void expect_slow_clients_cut_off(const std::string& head, std::size_t first, bool answered_first = false);

    struct Reply {
        int status = 0;
        std::string body;
    };

    // A connection to the server, closed when it goes; -1 when it cannot be made.
    struct Connection {
        int fd = -1;
        Connection() = default;
        explicit Connection(int port) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                close(fd);
                fd = -1;
                return;
            }
            // A server that never answers fails the test instead of hanging it.
            timeval guard{60, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        }
        Connection(Connection&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
        Connection& operator=(Connection&&) = delete;
        ~Connection() {
            if (fd >= 0) close(fd);
        }

        // False once the server has closed the connection.
        bool send_text(const std::string& text) {
            for (std::size_t sent = 0; sent < text.size();) {
                const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<std::size_t>(n);
            }
            return true;
        }

        // Everything up to the server's end of the connection (or the guard).
        Reply read_to_end() {
            std::string got;
            char buf[65536];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
            Reply r;
            if (got.rfind("HTTP/1.1 ", 0) == 0) r.status = std::atoi(got.c_str() + 9);
            if (auto end = got.find("\r\n\r\n"); end != std::string::npos) r.body = got.substr(end + 4);
            return r;
        }
    };

    // One request on its own connection: `head` holds the header lines after
    // the request line, each ended by CRLF.
    Reply request(const std::string& method, const std::string& path, const std::string& head,
                  const std::string& body = "") {
        Connection c(port_);
        if (c.fd < 0) {
            ADD_FAILURE() << "cannot connect";
            return {};
        }
        std::string text = method + " " + path + " HTTP/1.1\r\n" + head + "Connection: close\r\n";
        if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        c.send_text(text + "\r\n" + body);
        return c.read_to_end();
    }

    std::string own_host() const { return "Host: " + host_ + "\r\n"; }
    std::string with_token() const { return "X-Ferrowyn-Token: " + token_ + "\r\n"; }

    // A message as the bridge of a page writes it: the call with the run's token.
    std::string message(const std::string& cmd, const std::string& args) const {
        return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"token":")" + token_ + R"(","held":""})";
    }

    Reply invoke(const std::string& body) {
        return request("POST", "/__ipc/message", own_host() + with_token() + "Content-Type: text/plain\r\n",
                       body);
    }

    std::unique_ptr<testing_support::Subprocess> server_;
    int port_ = 0;
    std::string token_, host_;
};

TEST_F(ServeModeTest, RefusesForeignOriginsHostsAndCallsWithoutTheToken) {
    const std::string add = message("add_fragment", R"({"content":"stored","tags":[]})");
    const std::string origin_refused = "request refused: Origin is not http://" + host_;
    const std::string host_refused = "request refused: Host is not " + host_;
    const std::string token_refused = "request refused: no valid token";
    const struct {
        const char* what;
        std::string head;
        std::string error;
    } refused[] = {
        // What a page of another site sends with a no-CORS form post.
        {"another site", own_host() + with_token() + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n",
         origin_refused},
        {"a sandboxed document", own_host() + with_token() + "Origin: null\r\n", origin_refused},
        {"another port of the loopback", own_host() + with_token() + "Origin: http://127.0.0.1:1\r\n",
         origin_refused},
        // A name rebound to the loopback address.
        {"a rebound name", "Host: evil.example:" + std::to_string(port_) + "\r\n" + with_token(), host_refused},
        {"another name of the loopback", "Host: localhost:" + std::to_string(port_) + "\r\n" + with_token(),
         host_refused},
        {"no Host", with_token(), host_refused},
        {"no token", own_host() + "Origin: http://" + host_ + "\r\n", token_refused},
        {"a wrong token", own_host() + "X-Ferrowyn-Token: " + std::string(32, '0') + "\r\n", token_refused},
    };
    for (const auto& c : refused) {
        const Reply r = request("POST", "/__ipc/message", c.head, add);
        EXPECT_EQ(r.status, 403) << c.what;
        EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"ok", false}, {"error", c.error}})) << c.what;
    }
    // The event stream needs the token too, and a page with a foreign Host is not served (it holds the token).
    EXPECT_EQ(request("GET", "/__ipc/events?label=main", own_host()).status, 403);
    EXPECT_EQ(request("GET", "/__ipc/events?label=main&token=x", own_host()).status, 403);
    const Reply rebound = request("GET", "/index.html", "Host: evil.example:" + std::to_string(port_) + "\r\n");
    EXPECT_EQ(rebound.status, 403);
    EXPECT_EQ(rebound.body.find(token_), std::string::npos);
    const Reply page = request("GET", "/index.html", own_host());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("'" + token_ + "'"), std::string::npos) << "the served page holds the token";

    // With the token, from the server's own origin or from no browser at all.
    EXPECT_EQ(Json::parse(request("POST", "/__ipc/message",
                                  own_host() + with_token() + "Origin: http://" + host_ + "\r\n", add).body)["ok"],
              true);
    EXPECT_EQ(Json::parse(invoke(add).body)["ok"], true);
    const Json list = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body);
    EXPECT_EQ(list["value"].size(), 2u) << list.dump();
    // A message without the bridge's token in it comes from some other script
    // of the page, and is refused as the program refuses it.
    EXPECT_EQ(Json::parse(invoke(R"({"cmd":"list_fragments","args":{"filter":"__all"}})").body),
              Json({{"ok", false}, {"error", "Command list_fragments not allowed by ACL"}}));
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServeModeTest, ALargeReplyIsABodyFetchedOnceWithTheToken) {
    const std::string long_text(70 * 1024, 'x');
    ASSERT_EQ(Json::parse(invoke(message("add_fragment", R"({"content":")" + long_text + R"(","tags":[]})")).body)["ok"],
              true);
    const Json named = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body);
    ASSERT_TRUE(named.contains("body")) << named.dump().substr(0, 200);
    EXPECT_EQ(named["ok"], true);
    const std::string path = "/__reply/" + named["body"].get<std::string>();
    EXPECT_EQ(request("GET", path, own_host()).status, 403);
    const Reply body = request("GET", path, own_host() + with_token());
    EXPECT_EQ(body.status, 200);
    const Json list = Json::parse(body.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << body.body.substr(0, 200);
    EXPECT_EQ(list[0]["content"], long_text);
    EXPECT_EQ(request("GET", path, own_host() + with_token()).status, 404) << "fetched once";
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServeModeTest, DeeplyNestedCallIsRefusedAndTheServerGoesOn) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Reply r = invoke(message("add_fragment", R"({"content":"x","tags":[],"extra":)" + deep + "}"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"malformed command call: JSON nested deeper than 512 levels"})");
    const Json nested =
        Json::parse(invoke(message("add_fragment", R"({"content":"y","tags":[],"extra":[[{"a":[[1]]}]]})")).body);
    EXPECT_EQ(nested["ok"], true) << nested.dump();
    const Json list = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body);
    ASSERT_EQ(list["value"].size(), 1u) << list.dump();
    EXPECT_EQ(list["value"][0]["content"], "y");
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServeModeTest, HarnessEndpointsNeedTheToken) {
    const std::string refused = R"({"ok":false,"error":"request refused: no valid token"})";
    const std::string json = "Content-Type: application/json\r\n";
    // Another local user would choose the folder of the next move.
    const Reply picker = request("POST", "/__harness/picker", own_host() + json, R"("/elsewhere")");
    EXPECT_EQ(picker.status, 403);
    EXPECT_EQ(picker.body, refused);
    for (const char* path : {"/__harness/opened", "/__harness/opened?token=0"}) {
        const Reply r = request("GET", path, own_host());
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, refused) << path;
    }
    EXPECT_EQ(request("POST", "/__harness/hotkey", own_host(), "null").status, 403);

    EXPECT_EQ(request("POST", "/__harness/picker", own_host() + with_token() + json, R"("/chosen")").status, 200);
    EXPECT_EQ(Json::parse(invoke(message("pick_folder", "{}")).body), Json({{"ok", true}, {"value", "/chosen"}}));
    const Reply opened = request("GET", "/__harness/opened?token=" + token_, own_host());
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, "[]");
    EXPECT_EQ(request("POST", "/__harness/hotkey", own_host() + with_token(), "null").status, 200);
    EXPECT_EQ(stop(), 0);
}

// A request announcing a body of 1.5 GB that never comes: the refusal is sent
// on the head alone. The server would otherwise wait for the body (and keep
// it all in memory) before it looks at the token.
TEST_F(ServeModeTest, RefusesOnTheHeadBeforeAnyBodyIsRead) {
    const std::string big = "Content-Length: 1500000000\r\n";
    const struct {
        const char* what;
        std::string head;
        int status;
        std::string error;
    } cases[] = {
        {"a call without the token", "POST /__ipc/message HTTP/1.1\r\n" + own_host() + big, 403,
         "request refused: no valid token"},
        {"a body for a page", "POST /index.html HTTP/1.1\r\n" + own_host() + big, 403,
         "request refused: no valid token"},
        {"a chunked body without the token", "POST /__ipc/message HTTP/1.1\r\n" + own_host() +
         "Transfer-Encoding: chunked\r\n", 403, "request refused: no valid token"},
        {"a foreign origin with the token",
         "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() + "Origin: http://evil.example\r\n" + big,
         403, "request refused: Origin is not http://" + host_},
        {"a call with the token, beyond the cap", "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() + big,
         413, "request refused: body larger than 67108864 bytes"},
    };
    for (const auto& c : cases) {
        Connection conn(port_);
        ASSERT_TRUE(conn.send_text(c.head + "\r\n{\"cmd\":")) << c.what;
        const Reply r = conn.read_to_end();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"ok", false}, {"error", c.error}})) << c.what;
    }
    // A body within the cap is taken as before.
    const std::string content(1 << 20, 'x');
    const Json added = Json::parse(
        invoke(message("add_fragment", Json{{"content", content}, {"tags", Json::array()}}.dump())).body);
    // A reply that large comes by name.
    ASSERT_TRUE(added.contains("body")) << added.dump().substr(0, 200);
    const Reply body = request("GET", "/__reply/" + added["body"].get<std::string>(), own_host() + with_token());
    EXPECT_EQ(Json::parse(body.body, nullptr, false)["content"], content);
    EXPECT_EQ(stop(), 0);
}

// Sixty clients that each send `first` bytes of `head` at once and then one
// more byte every second, and so never let a read time-out strike: calls
// and pages are answered all the while, and each slow client is cut off
// although it keeps sending.
void ServeModeTest::expect_slow_clients_cut_off(const std::string& head, std::size_t first, bool answered_first) {
    struct Slow {
        Connection conn;
        std::size_t sent = 0;
        bool open = true;
    };
    std::mutex mu;
    std::vector<std::unique_ptr<Slow>> slow;  // guarded by mu
    int cut_off = 0;                          // guarded by mu
    std::atomic<bool> all_connected{false};
    // Every connection gets its next byte within a second of the last, from
    // its first on. Until every one is cut off, or for longer than a call's
    // guard, so that a call held up by them fails instead of waiting.
    std::thread drip([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::lock_guard<std::mutex> l(mu);
            if (all_connected && cut_off == static_cast<int>(slow.size())) break;
            for (auto& s : slow) {
                if (!s->open) continue;
                char probe;
                const bool closed = recv(s->conn.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ||
                                    !s->conn.send_text(head.substr(s->sent++, 1));
                if (closed) {
                    s->open = false;
                    ++cut_off;
                }
            }
        }
    });
    for (int i = 0; i < 60; ++i) {
        auto s = std::make_unique<Slow>(Slow{Connection(port_)});
        if (s->conn.fd < 0 || !s->conn.send_text(head.substr(0, first))) {
            ADD_FAILURE() << "cannot open slow client " << i;
            break;
        }
        s->sent = first;
        std::lock_guard<std::mutex> l(mu);
        slow.push_back(std::move(s));
    }
    all_connected = true;
    const Json listed = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body, nullptr, false);
    EXPECT_EQ(listed, Json({{"ok", true}, {"value", Json::array()}}));
    if (answered_first) {
        // Had the slow clients held the workers, the call would have waited
        // for the first of them to be cut off (answered or closed), which
        // that client can tell at once.
        std::lock_guard<std::mutex> l(mu);
        int ended = 0;
        for (auto& s : slow) {
            char probe;
            ended += !s->open || recv(s->conn.fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
        }
        EXPECT_EQ(ended, 0) << "the call was answered only once slow clients were cut off";
    }
    EXPECT_EQ(request("GET", "/index.html", own_host()).status, 200);
    drip.join();
    EXPECT_EQ(cut_off, 60) << "slow clients still connected after 90 seconds of sending";
    for (auto& s : slow) {
        EXPECT_LT(s->sent, head.size());
        EXPECT_EQ(s->conn.read_to_end().status, 0) << "a request that was never finished got an answer";
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServeModeTest, SlowHeadsHoldUpNoOneAndAreCutOff) {
    const std::string head = "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() + "X-Padding: " +
                             std::string(200, 'p') + "\r\nContent-Length: 2\r\n\r\n{}";
    expect_slow_clients_cut_off(head, 1);
}

// The same with the head sent whole at once and the body a byte at a time.
TEST_F(ServeModeTest, SlowBodiesHoldUpNoOneAndAreCutOff) {
    const std::string body = message("list_fragments", R"({"filter":"__all","pad":")" + std::string(200, 'p') + "\"}");
    const std::string request = "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() +
                                "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    expect_slow_clients_cut_off(request, request.size() - body.size() + 1);
}

// Bodies the worker used to read itself: one beyond the size that must come
// with its head, and a chunked one. Sixty such clients, more than there are
// workers, hold up no call, and are cut off all the same.
TEST_F(ServeModeTest, SlowLargeBodiesHoldUpNoOne) {
    const std::string large = "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() +
                              "Content-Type: text/plain\r\nContent-Length: 2000000\r\n\r\n" + std::string(200, 'x');
    expect_slow_clients_cut_off(large, large.size() - 199, true);
}

TEST_F(ServeModeTest, SlowChunkedBodiesHoldUpNoOne) {
    const std::string chunked = "POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() +
                                "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" +
                                std::string(200, 'x');
    expect_slow_clients_cut_off(chunked, chunked.size() - 199, true);
}

// A chunked body is held to the same cap as an announced one, and refused
// as soon as it goes past it: nothing of it is stored.
TEST_F(ServeModeTest, AChunkedBodyPastTheCapIsRefusedAsItArrives) {
    Connection conn(port_);
    ASSERT_GE(conn.fd, 0);
    ASSERT_TRUE(conn.send_text("POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() +
                               "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string prefix = R"({"cmd":"add_fragment","args":{"tags":[],"content":")";
    std::string first = prefix + std::string((1 << 20) - prefix.size(), 'x');
    char size_line[32];
    bool sending = true;
    // 64 MiB and one chunk more.
    for (int i = 0; i < 65 && sending; ++i) {
        const std::string& data = i == 0 ? first : std::string(1 << 20, 'x');
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        sending = conn.send_text(size_line + data + "\r\n");
    }
    const Reply r = conn.read_to_end();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              Json({{"ok", false}, {"error", "request refused: body larger than 67108864 bytes"}}));
    const Json listed = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body, nullptr, false);
    EXPECT_EQ(listed, Json({{"ok", true}, {"value", Json::array()}}));
    // One within the cap is taken.
    const std::string body = message("add_fragment", R"({"content":"chunked","tags":[]})");
    Connection ok(port_);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    ASSERT_TRUE(ok.send_text("POST /__ipc/message HTTP/1.1\r\n" + own_host() + with_token() +
                             "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line + body +
                             "\r\n0\r\n\r\n"));
    const Reply added = ok.read_to_end();
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(Json::parse(added.body, nullptr, false)["value"]["content"], "chunked") << added.body;
    EXPECT_EQ(stop(), 0);
}

// A message with the server's token but not the bridge's (a page's own
// script posting to the channel) is refused as the program refuses it,
// before its arguments are built: a tree of this one would take some
// sixteen times its size.
TEST_F(ServeModeTest, AMessageWithoutTheBridgeTokenIsRefusedBeforeItIsBuilt) {
    std::string args = "[0";
    while (args.size() < (std::size_t{24} << 20)) args += ",0";
    args += "]";
    const std::string body = R"({"cmd":"add_fragment","args":{"content":"x","tags":[],"pad":)" + args + "}}";
    const auto peak_kib = [this] {
        std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return 0L;
    };
    const long before = peak_kib();
    const Reply r = invoke(body);
    EXPECT_EQ(Json::parse(r.body, nullptr, false),
              Json({{"ok", false}, {"error", "Command add_fragment not allowed by ACL"}}))
        << r.body.substr(0, 300);
    const long grown = peak_kib() - before;
    // The body as it came and as the library holds it, with room to spare.
    EXPECT_LT(grown, static_cast<long>(6 * body.size() / 1024)) << "peak grew by " << grown << " KiB";
    const Json listed = Json::parse(invoke(message("list_fragments", R"({"filter":"__all"})")).body, nullptr, false);
    EXPECT_EQ(listed, Json({{"ok", true}, {"value", Json::array()}}));
    EXPECT_EQ(stop(), 0);
}

// `serve --root DIR`: only files whose real path lies inside DIR.
class ServeRootTest : public ServeModeTest {
protected:
    fs::path root() const { return tmp.path() / "pages"; }
    fs::path secret() const { return tmp.path() / "outside" / "secret.txt"; }

    std::vector<std::string> serve_options() override {
        fs::create_directories(root() / "sub");
        fs::create_directories(secret().parent_path());
        std::ofstream(root() / "index.html") << "<html><head></head><body>the index</body></html>";
        std::ofstream(root() / "sub" / "page.html") << "<html><head></head><body>a page</body></html>";
        std::ofstream(secret()) << "TOP-SECRET";
        std::ofstream(secret().parent_path() / "secret.html") << "<html>TOP-SECRET</html>";
        fs::create_symlink(root() / "sub" / "page.html", root() / "inside-link.html");
        fs::create_symlink(secret(), root() / "outside-link.txt");
        fs::create_symlink(secret().parent_path(), root() / "outside-dir");
        return {"--root", root().string()};
    }
};

TEST_F(ServeRootTest, ServesOnlyWhatResolvesInsideTheRoot) {
    std::string encoded;  // the absolute path with every slash as %2F
    for (char c : secret().string()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    const std::string escapes[] = {
        "/" + secret().string(),          // "//tmp/…": an absolute path joined to the root replaces it
        "/" + encoded,                    // the same, decoded only by the server
        "///" + secret().string().substr(1),
        "/outside-link.txt",              // a link inside pointing out
        "/outside-dir/secret.txt",        // a folder link pointing out
        "/outside-dir/secret",            // the same through the .html fallback
        "/sub/../../outside/secret.txt",  // dot segments, plain and encoded
        "/%2e%2e/outside/secret.txt",
        "/sub/%2E%2E/%2E%2E/outside/secret.txt",
    };
    for (const auto& path : escapes) {
        const Reply r = request("GET", path, own_host());
        EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << path << " served a file outside the root";
        if (r.status == 200) {
            EXPECT_NE(r.body.find("the index"), std::string::npos) << path;
        }
    }
    // Inside the root, links included, everything is served as before.
    const std::pair<const char*, const char*> inside[] = {
        {"/sub/page.html", "a page"}, {"/sub/page", "a page"}, {"/inside-link.html", "a page"},
        {"//sub/page.html", "a page"}, {"/", "the index"}, {"/missing", "the index"}};
    for (const auto& [path, text] : inside) {
        const Reply r = request("GET", path, own_host());
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.body.find(text), std::string::npos) << path;
        EXPECT_NE(r.body.find("'" + token_ + "'"), std::string::npos) << path << ": no transport";
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(HarnessTest, HelpDescribesTheProtocol) {
    const HarnessRun r = run({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    std::string all;
    for (const auto& l : r.lines) all += l + "\n";
    for (const char* part : {"invoke", "\"cmd\"", "\"ok\": true", "\"event\"", "location.txt"}) {
        EXPECT_NE(all.find(part), std::string::npos) << part;
    }
    EXPECT_NE(run({"bogus"}, "").status, 0);
}

}  // namespace
}  // namespace fw
