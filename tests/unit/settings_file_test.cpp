// Settings files that are not small regular files: a named pipe, a device, a
// folder, a huge file. Each is refused at once by the one reader, and every
// user of a settings file takes that as its "cannot be read" case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "ai/ai_config.h"
#include "platform/config_dir.h"
#include "main/hotkey.h"
#include "main/lock.h"
#include "platform/settings_file.h"
#include "main/startup.h"
#include "support/temp_dir.h"
#include "support/test_app_handle.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `check` in a child process that may take 10 s and, outside the
// sanitizer build, 1 GiB more address space than it has. The check's own
// text when it fails; "" when it passes.
std::string in_child(const std::function<std::string()>& check) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(10);
        if (!kSanitized) {
            rlimit lim{};
            ::getrlimit(RLIMIT_AS, &lim);
            std::size_t vm_kib = 0;
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
            }
            const rlim_t want = static_cast<rlim_t>(vm_kib) * 1024 + (rlim_t{1} << 30);
            if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > want) lim.rlim_cur = want;
            ::setrlimit(RLIMIT_AS, &lim);
        }
        std::string text;
        try {
            text = check();
        } catch (const std::exception& e) {
            text = std::string("threw ") + e.what();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "hung" : "died of signal " + std::to_string(WTERMSIG(status));
    }
    return text;
}

// The kinds of thing a settings file can be besides a small regular file.
enum class Kind { kFifo, kDevZeroLink, kDevUrandomLink, kFolder, kFolderLink, kHuge, kBinary };

struct KindCase {
    const char* name;
    Kind kind;
    bool fills_memory;  // read as a stream, it would never end
};

const KindCase kKinds[] = {
    {"named pipe", Kind::kFifo, false},
    {"link to /dev/zero", Kind::kDevZeroLink, true},
    {"link to /dev/urandom", Kind::kDevUrandomLink, true},
    {"folder", Kind::kFolder, false},
    {"link to a folder", Kind::kFolderLink, false},
    {"file of 2 MiB", Kind::kHuge, false},
    {"binary file", Kind::kBinary, false},
};

void make(const fs::path& path, Kind kind) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::kFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::kDevZeroLink:
            fs::create_symlink("/dev/zero", path);
            break;
        case Kind::kDevUrandomLink:
            fs::create_symlink("/dev/urandom", path);
            break;
        case Kind::kFolder:
            fs::create_directory(path);
            break;
        case Kind::kFolderLink:
            fs::create_directory(path.parent_path() / "elsewhere");
            fs::create_symlink(path.parent_path() / "elsewhere", path);
            break;
        case Kind::kHuge:
            // Usable text, then white space past the size limit: read whole
            // and trimmed, it would pass for a real setting.
            std::ofstream(path) << path.parent_path().string() << std::string(kSettingsFileLimit * 2, ' ');
            break;
        case Kind::kBinary:
            std::ofstream(path, std::ios::binary) << std::string("\x00\xff\xfe\x80", 4);
            break;
    }
}

TEST(SettingsFile, ReaderTakesOnlySmallRegularFiles) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> content;  // none: refused with `error`
        std::string error;
    };
    const std::string at_limit(kSettingsFileLimit, 'x');
    const Case cases[] = {
        {"small file", [](const fs::path& p) { std::ofstream(p) << "  text\n"; }, "  text\n", ""},
        {"empty file", [](const fs::path& p) { std::ofstream{p}; }, "", ""},
        {"file at the limit", [&](const fs::path& p) { std::ofstream(p) << at_limit; }, at_limit, ""},
        {"file one byte over the limit", [&](const fs::path& p) { std::ofstream(p) << at_limit << 'x'; },
         std::nullopt, os_error_text(EFBIG)},
        {"link to a small file",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".target") << "linked";
             fs::create_symlink(p.string() + ".target", p);
         },
         "linked", ""},
        {"missing file", [](const fs::path&) {}, std::nullopt, os_error_text(ENOENT)},
        {"named pipe", [](const fs::path& p) { make(p, Kind::kFifo); }, std::nullopt, os_error_text(EINVAL)},
        {"link to /dev/zero", [](const fs::path& p) { make(p, Kind::kDevZeroLink); }, std::nullopt,
         os_error_text(EINVAL)},
        {"link to /dev/urandom", [](const fs::path& p) { make(p, Kind::kDevUrandomLink); }, std::nullopt,
         os_error_text(EINVAL)},
        {"/dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, std::nullopt,
         os_error_text(EINVAL)},
        {"folder", [](const fs::path& p) { make(p, Kind::kFolder); }, std::nullopt, os_error_text(EISDIR)},
        {"sparse file of 64 MiB",
         [](const fs::path& p) {
             std::ofstream{p};
             ASSERT_EQ(::truncate(p.c_str(), off_t{64} << 20), 0);
         },
         std::nullopt, os_error_text(EFBIG)},
    };
    int i = 0;
    for (const Case& c : cases) {
        const fs::path path = tmp.path() / std::to_string(i++) / "settings.txt";
        fs::create_directories(path.parent_path());
        c.make(path);
        const std::string failure = in_child([&]() -> std::string {
            auto r = read_settings_file(path);
            if (c.content) {
                if (!r.ok()) return "refused: " + r.error();
                if (*r != *c.content) return "read " + std::to_string(r->size()) + " bytes";
                return "";
            }
            if (r.ok()) return "read " + std::to_string(r->size()) + " bytes";
            return r.error() == c.error ? "" : "refused with " + r.error();
        });
        EXPECT_EQ(failure, "") << c.name;
    }
}

// Each settings file, made each kind of bad file, is read as the case the
// program takes for a file that cannot be read.
TEST(SettingsFile, EveryUserTakesABadFileAsUnreadable) {
    struct User {
        const char* file;
        // "" when the outcome is that of a file that cannot be read.
        std::function<std::string(TestAppHandle&)> outcome;
    };
    const User users[] = {
        {"location.txt",
         [](TestAppHandle& app) -> std::string {
             auto dir = choose_data_dir(app);
             auto home = resolve_home_dir();
             if (!dir.ok() || !home.ok()) return "no folder";
             return *dir == *home / "Ferrowyn" ? "" : "chose " + dir->string();
         }},
        {"hotkey.txt",
         [](TestAppHandle& app) -> std::string {
             auto saved = load_saved_hotkey(app);
             return saved ? "saved hotkey " + saved->substr(0, 40) : "";
         }},
        {"lock.hash",
         [](TestAppHandle& app) -> std::string {
             auto digest = read_lock_hash(app);
             return digest ? "password set" : "";
         }},
        {"ai.json",
         [](TestAppHandle& app) -> std::string {
             auto config = load_ai_config(app);
             if (!config.ok()) return "failed: " + config.error();
             return ai_config_json(*config) == ai_config_json(default_ai_config()) ? "" : ai_config_json(*config);
         }},
    };
    for (const User& user : users) {
        for (const KindCase& kind : kKinds) {
            // Without the size check such a file would fill the memory; the
            // sanitizer build has no address-space limit to stop it.
            if (kind.fills_memory && kSanitized) continue;
            TempDir tmp;
            const fs::path config = tmp.path() / "config" / kAppIdentifier;
            make(config / user.file, kind.kind);
            TestAppHandle app(config);
            EXPECT_EQ(in_child([&] { return user.outcome(app); }), "") << user.file << " as " << kind.name;
        }
    }
}

}  // namespace
}  // namespace fw
