// The asset lock: one master password, kept only as the SHA-256 digest of the
// trimmed password in the settings file `lock.hash` of the app config folder,
// and the `locked` flag of each asset in the database. Nothing is enciphered;
// the pages hide locked assets, the back end only answers whether a password
// is set or right, sets, changes and resets it, and sets one asset's flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "platform/app_handle.h"
#include "util/digest.h"
#include "util/result.h"

namespace fw {

inline constexpr const char* kLockHashFileName = "lock.hash";
inline constexpr const char* kEmptyPasswordText = "密码不能为空";
inline constexpr const char* kWrongPasswordText = "当前密码不正确";
inline constexpr const char* kConfigWriteText = "无法写入配置";
inline constexpr const char* kDigestFailedText = "SHA-256 digest failed";

// The SHA-256 digest of `text` as 64 lower-case hex digits (empty when the
// library cannot allocate, which matches no stored digest). Callers pass the
// trimmed password.
std::string password_digest(std::string_view text);

// The path of lock.hash; none when the app config folder cannot be resolved.
// A failure to create the folder is ignored.
std::optional<std::filesystem::path> lock_hash_file_path(AppHandle& app);

// The stored digest, trimmed; none when the folder, the file or valid UTF-8
// content is missing, or the content is blank.
std::optional<std::string> read_lock_hash(AppHandle& app);

// Sets every asset's flag to 0.
Status clear_all_locks(DbState& state);

// Commands.
bool lock_has_password(AppHandle& app);
bool verify_lock(const std::string& pw, AppHandle& app);
Status set_lock_password(const std::string& new_password, const std::optional<std::string>& current,
                         AppHandle& app);
Status reset_lock(AppHandle& app, DbState& state);
Status set_asset_locked(std::int64_t id, bool locked, DbState& state);

}  // namespace fw
