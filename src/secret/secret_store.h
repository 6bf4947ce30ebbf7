// The application's one entry in the per-user credential store (the Secret
// Service, through libsecret): the AI service's API key. Each call talks to
// the service synchronously; calls are serialised. Error texts are
// libsecret's own messages and never contain the stored value.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace fw {

// The entry's value, or none when there is no entry.
Result<std::optional<std::string>> secret_store_read();

// Creates the entry or replaces its value.
Status secret_store_write(const std::string& value);
// secret_store_write's own refusal (the store keeps C strings).
inline constexpr const char* kSecretHasNulText = "the secret must not contain a NUL character";

// Removes the entry; no entry is no error.
Status secret_store_delete();

}  // namespace fw
