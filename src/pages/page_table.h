// The built-in pages: every file of the page folder, Brotli-compressed at
// build time into a table compiled into the program. The webview layer serves
// it on the application's own scheme and the command harness serves it over
// loopback HTTP; both look paths up here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fw::pages {

struct PageEntry {
    std::string_view path;          // "/index.html", "/assets/main.js", …
    std::string_view content_type;  // "text/html", "text/javascript", …
    const unsigned char* data;      // Brotli stream
    std::size_t size;
    std::string_view sha256_hex;    // digest of the decompressed file
};

std::span<const PageEntry> page_table();

// The script hashes handed over with the table: for every script module, in
// path order, "'sha256-" + the Base64 SHA-256 digest of the file + "'".
std::span<const std::string_view> script_hashes();

// The entry for a request path (a query part is ignored), following the
// fallback order for a missing path; nullptr when nothing fits.
const PageEntry* find_page(std::string_view request_path);
// The same lookup in a given table (the one an application context carries).
const PageEntry* find_page(std::span<const PageEntry> table, std::string_view request_path);

// The file's bytes, decompressed. Errors name the entry's path after one of
// these prefixes (and, for a broken stream, what is wrong with it).
Result<std::string> decompress(const PageEntry& entry);
inline constexpr const char* kDecompressOutOfMemoryPrefix = "out of memory while decompressing ";
inline constexpr const char* kDecompressFailedPrefix = "cannot decompress the stored page ";

}  // namespace fw::pages
