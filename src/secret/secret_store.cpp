/*
 * Reads, writes and removes the one API-key entry through libsecret's synchronous password calls.
 * All three calls use the same schema and the attribute pair application=kAppIdentifier, so they
 * address the same item. A process-wide mutex serialises them, and each GError becomes a Result
 * error text.
 */
#include "secret/secret_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

#include "util/app_identity.h"

namespace fw {

namespace {

constexpr const char* kAttribute = "application";
constexpr const char* kAttributeValue = kAppIdentifier;
constexpr const char* kLabel = "Ferrowyn AI API key";

std::mutex g_mu;

// Built once, on first use, and kept for the process; the schema's name is the app identifier plus
// ".ApiKey", held in a static string that outlives the schema.
const SecretSchema* schema() {
    static const std::string name = std::string(kAppIdentifier) + ".ApiKey";
    static const SecretSchema* s = secret_schema_new(name.c_str(), SECRET_SCHEMA_NONE, kAttribute,
                                                     SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

// Copies the message before freeing the error, so the text outlives it; a null error gives a
// generic text.
std::string take_message(GError* e) {
    std::string msg = (e && e->message) ? e->message : "credential store error";
    if (e) g_error_free(e);
    return msg;
}

}  // namespace

Result<std::optional<std::string>> secret_store_read() {
    std::lock_guard<std::mutex> l(g_mu);
    GError* e = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &e, kAttribute, kAttributeValue, nullptr);
    if (e) {
        if (value) secret_password_free(value);
        return err(take_message(e));
    }
    // No error and no value means there is no entry, which is not a failure.
    if (!value) return std::optional<std::string>{};
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
}

Status secret_store_write(const std::string& value) {
    // The store keeps the value as a C string; a NUL would cut it short.
    if (value.find('\0') != std::string::npos) return err(kSecretHasNulText);
    std::lock_guard<std::mutex> l(g_mu);
    GError* e = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value.c_str(),
                                                   nullptr, &e, kAttribute, kAttributeValue, nullptr);
    if (!ok || e) return err(take_message(e));
    return {};
}

Status secret_store_delete() {
    std::lock_guard<std::mutex> l(g_mu);
    GError* e = nullptr;
    secret_password_clear_sync(schema(), nullptr, &e, kAttribute, kAttributeValue, nullptr);
    if (e) return err(take_message(e));
    return {};
}

}  // namespace fw
