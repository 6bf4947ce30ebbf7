/*
 * Looks up request paths in the compiled-in page table and turns an entry's Brotli stream back
 * into the file's bytes.
 */
#include "pages/page_table.h"

#include <brotli/decode.h>

#include "pages/page_table_data.h"

namespace fw::pages {

namespace {

const PageEntry* lookup(std::span<const PageEntry> table, std::string_view path) {
    for (const PageEntry& e : table) {
        if (e.path == path) return &e;
    }
    return nullptr;
}

}  // namespace

std::span<const PageEntry> page_table() { return {data::entries, data::entry_count}; }

std::span<const std::string_view> script_hashes() {
    return {data::script_hashes, data::script_hash_count};
}

const PageEntry* find_page(std::span<const PageEntry> table, std::string_view request_path) {
    // Everything from the first ? or # on is dropped, then the tries run in order: "/notes?id=3"
    // tries "/notes", "/notes.html", "/notes/index.html" and finally "/index.html", so nullptr
    // comes only from a table without "/index.html".
    const std::string path(request_path.substr(0, request_path.find_first_of("?#")));
    if (const PageEntry* e = lookup(table, path)) return e;
    if (const PageEntry* e = lookup(table, path + ".html")) return e;
    if (const PageEntry* e = lookup(table, path + "/index.html")) return e;
    return lookup(table, "/index.html");
}

const PageEntry* find_page(std::string_view request_path) { return find_page(page_table(), request_path); }

Result<std::string> decompress(const PageEntry& entry) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err(kDecompressOutOfMemoryPrefix + std::string(entry.path));
    std::string out;
    std::size_t avail_in = entry.size;
    const uint8_t* next_in = entry.data;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    char buf[64 * 1024];
    // Each pass decodes into the 64 KiB buffer and appends what it filled; the loop ends once the
    // decoder stops asking for more output room.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
    }
    // All input was handed over at the start, so a decoder still wanting input means the stream is
    // cut off, and input left after success means trailing bytes.
    std::string fault;
    if (r == BROTLI_DECODER_RESULT_ERROR) fault = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
    else if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) fault = "the stream ends early";
    else if (avail_in != 0) fault = "bytes follow the end of the stream";
    BrotliDecoderDestroyInstance(st);
    if (!fault.empty()) {
        return err(kDecompressFailedPrefix + std::string(entry.path) + ": " + fault);
    }
    return out;
}

}  // namespace fw::pages
