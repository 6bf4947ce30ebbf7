// ferrowyn-pagegen: turns the assembled page folder into the built-in page
// table. Every file is compressed as one Brotli stream; the streams are
// written one after another into a blob that the generated source embeds with
// .incbin, and the generated table gives each file's path, content type,
// place in the blob and SHA-256 digest, plus the script hashes in path order.
//
//   ferrowyn-pagegen <page folder> <out.cpp> <out.blob>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/digest.h"

namespace fs = std::filesystem;

namespace {

// One file of the page folder: its table path, slash-separated with a leading "/", and where it
// lies on disk.
struct File {
    std::string path;  // "/assets/main.js"
    fs::path source;
};

// Gives the lower-cased text after the last dot, or empty when there is no dot or the dot lies in
// a folder name: "/img/Logo.PNG" gives "png", "/a.b/readme" gives "".
std::string extension_of(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::string content_type_of(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"},       {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"},  {"css", "text/css"},         {"json", "application/json"},
        {"woff2", "font/woff2"},     {"woff", "font/woff"},       {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"svg", "image/svg+xml"},    {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"},      {"ico", "image/x-icon"},     {"txt", "text/plain"},
        {"wasm", "application/wasm"},
    };
    const std::string ext = extension_of(path);
    for (const auto& [e, type] : kTypes) {
        if (ext == e) return type;
    }
    return "application/octet-stream";
}

// Picks the encoder's hint from the content type: font, text (which takes in JSON and SVG) or
// generic. The hint only steers compression; the decoder needs no mode.
BrotliEncoderMode mode_of(const std::string& type) {
    if (type.rfind("font/", 0) == 0) return BROTLI_MODE_FONT;
    if (type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml") {
        return BROTLI_MODE_TEXT;
    }
    return BROTLI_MODE_GENERIC;
}

bool read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& in, BrotliEncoderMode mode, std::string& out) {
    // The worst-case output size for this input. The library returns 0 when it cannot bound the
    // input, and then the input size plus 1024 is tried.
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    out.resize(size);
    // One-shot compression at maximum quality. `size` goes in as the buffer's room and comes back
    // as the stream's length, to which the buffer is then cut.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return false;
    }
    out.resize(size);
    return true;
}

// A C++ string literal; every byte outside printable ASCII, and the quote
// and backslash, as a three-digit octal escape.
std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

int fail(const std::string& what) {
    std::cerr << "ferrowyn-pagegen: " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: ferrowyn-pagegen <page folder> <out.cpp> <out.blob>");
    const fs::path root = argv[1];
    const fs::path out_cpp = argv[2];
    // Made absolute so the .incbin line names this file wherever the generated source is assembled
    // from. The name is written unescaped into an assembler string inside a C++ literal, which is
    // why those characters are refused.
    const fs::path out_blob = fs::absolute(argv[3]);
    const std::string blob_name = out_blob.string();
    if (blob_name.find_first_of("\"\\\n") != std::string::npos) {
        return fail("the blob path must not hold quotes, backslashes or line breaks");
    }

    std::error_code ec;
    std::vector<File> files;
    // Only entries that are regular files, links to them included, get a table path, made from
    // their path below the root with forward slashes; a listing error ends the walk and the tool.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string rel = fs::relative(it->path(), root).generic_string();
        files.push_back({"/" + rel, it->path()});
    }
    if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
    // Sorting by path fixes the blob layout and gives the script hashes their path order.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

    std::ofstream blob(out_blob, std::ios::binary | std::ios::trunc);
    if (!blob) return fail("cannot write " + out_blob.string());

    std::ostringstream entries;
    std::vector<std::string> script_hashes;
    // `offset` is the running sum of the stream sizes, so each entry points at fw_page_blob plus
    // the bytes before it: streams of 120 and 40 bytes sit at offsets 0 and 120.
    std::size_t offset = 0;
    for (const File& f : files) {
        std::string data;
        if (!read_whole(f.source, data)) return fail("cannot read " + f.source.string());
        const std::string type = content_type_of(f.path);
        std::string packed;
        if (!compress(data, mode_of(type), packed)) return fail("cannot compress " + f.path);
        blob.write(packed.data(), static_cast<std::streamsize>(packed.size()));
        // The digest is of the uncompressed bytes, which are what decompress returns. It is raw,
        // printed as hex for the table and as Base64 for a script hash.
        const std::string digest = fw::sha256(data);
        if (digest.empty()) return fail("cannot digest " + f.path);
        entries << "    {" << literal(f.path) << ", " << literal(type) << ", fw_page_blob + " << offset
                << ", " << packed.size() << ", " << literal(fw::hex_lower(digest)) << "},\n";
        offset += packed.size();
        // Only text/javascript files, that is .js and .mjs, get a script hash.
        if (type == "text/javascript") script_hashes.push_back("'sha256-" + fw::base64_encode(digest) + "'");
    }
    blob.close();
    if (!blob) return fail("cannot write " + out_blob.string());

    std::ofstream cpp(out_cpp, std::ios::trunc);
    // The blob goes into read-only data under a global symbol, 16-byte aligned, with one zero byte
    // after it. The symbol's size is therefore offset + 1, and it is never empty, even with no
    // files.
    cpp << "// Generated by ferrowyn-pagegen from the assembled page folder; not to be edited.\n"
        << "#include \"pages/page_table_data.h\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".global fw_page_blob\\n\"\n"
        << "        \".type fw_page_blob, @object\\n\"\n"
        << "        \"fw_page_blob:\\n\"\n"
        << "        \".incbin " << "\\\"" << blob_name << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".size fw_page_blob, " << offset + 1 << "\\n\"\n"
        << "        \".previous\\n\");\n\n"
        << "extern \"C\" const unsigned char fw_page_blob[];\n\n"
        << "namespace fw::pages::data {\n\n"
        << "const PageEntry entries[] = {\n"
        << entries.str() << "};\n"
        << "const std::size_t entry_count = " << files.size() << ";\n\n"
        << "const std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) cpp << "    " << literal(h) << ",\n";
    // A C++ array cannot be empty, so with no scripts one empty string is written while
    // script_hash_count stays 0.
    if (script_hashes.empty()) cpp << "    \"\",\n";
    cpp << "};\n"
        << "const std::size_t script_hash_count = " << script_hashes.size() << ";\n\n"
        << "}  // namespace fw::pages::data\n";
    cpp.close();
    // Neither output stream is checked while writing, so a failed open or write of the source
    // shows only here, after close.
    if (!cpp) return fail("cannot write " + out_cpp.string());
    return 0;
}
