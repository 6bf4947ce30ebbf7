/*
 * Keeps the asset-lock password as a SHA-256 hex digest of its trimmed text in a settings file,
 * and each asset's locked flag in the assets table. A password counts as set when read_lock_hash
 * yields text; verify_lock and set_lock_password compare digests of trimmed input against it, and
 * reset_lock drops the file and unlocks every asset.
 */
#include "main/lock.h"

#include <unistd.h>

#include <system_error>

#include "platform/settings_file.h"
#include "util/digest.h"
#include "util/fs.h"
#include "util/text.h"

namespace fw {

namespace fs = std::filesystem;

std::string password_digest(std::string_view text) { return sha256_hex(text); }

std::optional<fs::path> lock_hash_file_path(AppHandle& app) {
    return settings_file_path(app, kLockHashFileName);
}

std::optional<std::string> read_lock_hash(AppHandle& app) {
    const auto path = lock_hash_file_path(app);
    return path ? read_settings_text(*path) : std::nullopt;
}

Status clear_all_locks(DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto stmt, guard.conn().prepare("UPDATE assets SET locked = 0"));
    return stmt.run();
}

bool lock_has_password(AppHandle& app) { return read_lock_hash(app).has_value(); }

bool verify_lock(const std::string& pw, AppHandle& app) {
    const auto stored = read_lock_hash(app);
    if (!stored) return false;
    return password_digest(trim_unicode(pw)) == *stored;
}

Status set_lock_password(const std::string& new_password, const std::optional<std::string>& current,
                         AppHandle& app) {
    const std::string fresh = trim_unicode(new_password);
    if (fresh.empty()) return err(kEmptyPasswordText);
    // Replacing a stored password needs the current one, and an absent current is compared as the
    // empty text; with no stored hash, any non-empty password is accepted.
    if (const auto stored = read_lock_hash(app)) {
        const std::string given = trim_unicode(current.value_or(std::string()));
        if (password_digest(given) != *stored) return err(kWrongPasswordText);
    }
    const auto path = lock_hash_file_path(app);
    if (!path) return err(kConfigWriteText);
    const std::string digest = password_digest(fresh);
    if (digest.empty()) return err(kDigestFailedText);
    return write_file_atomic(*path, digest);
}

Status reset_lock(AppHandle& app, DbState& state) {
    if (const auto path = lock_hash_file_path(app)) {
        ::unlink(path->c_str());  // a missing or stuck file is ignored
    }
    return clear_all_locks(state);
}

Status set_asset_locked(std::int64_t id, bool locked, DbState& state) {
    TRY_ASSIGN(auto guard, state.lock());
    TRY_ASSIGN(auto stmt, guard.conn().prepare("UPDATE assets SET locked = ?1 WHERE id = ?2"));
    // The flag is stored as 0 or 1; an id matching no row updates nothing.
    TRY(stmt.bind(1, static_cast<std::int64_t>(locked ? 1 : 0)));
    TRY(stmt.bind(2, id));
    return stmt.run();
}

}  // namespace fw
