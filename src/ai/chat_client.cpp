#include "ai/chat_client.h"

#include <curl/curl.h>
#include <iconv.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ai/ai_text.h"
#include "util/json_parse.h"
#include "util/test_knobs.h"
#include "util/text.h"

namespace fw {

namespace {

// A reply body larger than this is refused instead of exhausting memory.
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

constexpr std::size_t kStatusBodyChars = 300;

std::string cloud_base_url() {
    std::string set = test_knobs::cloud_base_url();
    return set.empty() ? std::string(kCloudBaseUrl) : set;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Replaces every occurrence of `secret` in `text`, so that a service that
// echoes the request never puts the key into an error text.
std::string redact(std::string text, const std::string& secret) {
    if (secret.size() < 4) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[redacted]");
        at += 10;
    }
    return text;
}

// The first `n` characters of `text` with `secret` redacted, as
// first_chars(redact(text, secret), n) gives them, without a copy of a
// body of any size: the redaction runs over a window of the beginning that
// grows until more than `n` + the secret's length characters are left after
// it, so that no occurrence cut at the window's end can reach the first `n`.
std::string redacted_beginning(std::string_view text, const std::string& secret, std::size_t n) {
    for (std::size_t window = n + secret.size();; window *= 2) {
        const std::string part = first_chars(text, window);
        const std::string red = redact(part, secret);
        if (part.size() == text.size() || first_chars(red, n + secret.size()).size() < red.size()) {
            return first_chars(red, n);
        }
    }
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The reply body as it arrives, in pages of its own that grow without a
// copy (mremap moves them): a string grown by doubling holds up to three
// times the body at the moment it grows, and room reserved for an
// announced length is taken before the body has come.
class BodyBuffer {
public:
    BodyBuffer() = default;
    BodyBuffer(BodyBuffer&& o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) {
        o.p_ = nullptr;
        o.size_ = o.cap_ = 0;
    }
    BodyBuffer& operator=(BodyBuffer&& o) noexcept {
        if (this != &o) {
            release();
            std::swap(p_, o.p_);
            std::swap(size_, o.size_);
            std::swap(cap_, o.cap_);
        }
        return *this;
    }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer() { release(); }

    bool append(const char* data, std::size_t n) {
        if (n > cap_ - size_) {
            constexpr std::size_t kPage = 4096;
            std::size_t want = std::max(size_ + n, cap_ ? cap_ * 2 : std::size_t{1} << 16);
            want = (want + kPage - 1) / kPage * kPage;
            void* q = p_ ? ::mremap(p_, cap_, want, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (q == MAP_FAILED) return false;
            p_ = static_cast<char*>(q);
            cap_ = want;
        }
        std::memcpy(p_ + size_, data, n);
        size_ += n;
        return true;
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return std::string_view(p_ ? p_ : "", size_); }
    void release() {
        if (p_) ::munmap(p_, cap_);
        p_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    char* p_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;  // mapped, of which only what was written is memory in use
};

// What the callbacks learn while the reply arrives.
struct ReplyState {
    BodyBuffer body;
    std::string content_type;
    std::size_t content_length = 0;  // as announced, 0 when not
    long head_code = 0;
    bool head_complete = false;  // a final (non-1xx) head has arrived whole
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<ReplyState*>(user);
    const std::size_t n = size * count;
    try {
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            st->content_type.clear();
            st->content_length = 0;
            st->head_complete = false;
            const auto sp = line.find(' ');
            st->head_code = sp == std::string_view::npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
        } else if (trim_ascii(line).empty()) {
            if (st->head_code < 100 || st->head_code >= 200) st->head_complete = true;
        } else if (starts_with_nocase(line, "content-length:")) {
            st->content_length = std::strtoull(std::string(trim_ascii(line.substr(15))).c_str(), nullptr, 10);
        } else if (starts_with_nocase(line, "content-type:")) {
            st->content_type = std::string(trim_ascii(line.substr(13)));
        }
    } catch (...) {
        return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* st = static_cast<ReplyState*>(user);
    const std::size_t n = size * count;
    if (st->body.size() + n > kMaxBodyBytes) return 0;
    return st->body.append(data, n) ? n : 0;
}

bool has_control_char(std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

// Converts `bytes` from `charset` with iconv, replacing what cannot be
// decoded; none when iconv does not know the charset.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const std::string& charset,
                                         std::size_t unit) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    char buf[16384];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, static_cast<std::size_t>(o - buf));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            const std::size_t skip = in_left < unit ? in_left : unit;
            in += skip;
            in_left -= skip;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return utf8_lossy(out);
}

std::string charset_of(std::string_view content_type) {
    std::size_t at = 0;
    while ((at = content_type.find(';', at)) != std::string_view::npos) {
        ++at;
        std::string_view param = trim_ascii(content_type.substr(at));
        if (!starts_with_nocase(param, "charset=")) continue;
        param.remove_prefix(8);
        param = param.substr(0, param.find(';'));
        param = trim_ascii(param);
        if (param.size() >= 2 && param.front() == '"' && param.back() == '"') {
            param = param.substr(1, param.size() - 2);
        }
        return ascii_lower(param);
    }
    return {};
}

// The URL of `parsed` for error texts: without a user name, password or
// login options, so that credentials in a base URL never reach a message.
// `fallback` is used when the URL cannot be rebuilt.
std::string url_without_userinfo(CURLU* parsed, const std::string& fallback) {
    std::unique_ptr<CURLU, UrlDeleter> shown(curl_url_dup(parsed));
    if (!shown) return fallback;
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        curl_url_set(shown.get(), part, nullptr, 0);
    }
    char* text = nullptr;
    if (curl_url_get(shown.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text) {
        curl_free(text);
        return fallback;
    }
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

AiEndpoint ai_endpoint(const AiConfig& config) {
    if (config.provider == "local") return {config.local_base_url, "", config.local_model};
    return {cloud_base_url(), config.deepseek_api_key, config.deepseek_model};
}

std::string strip_think(std::string_view text) {
    static constexpr std::string_view kMarker = "</think>";
    if (const auto at = text.rfind(kMarker); at != std::string_view::npos) {
        text.remove_prefix(at + kMarker.size());
    }
    return trim_unicode(text);
}

std::string chat_request_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

std::string chat_request_body(const std::string& model, const std::string& system_prompt,
                              const std::string& user_text, std::uint32_t max_tokens) {
    std::string out = "{\"max_tokens\":" + std::to_string(max_tokens) + ",\"messages\":[{\"content\":";
    append_json_string(out, system_prompt);
    out += ",\"role\":\"system\"},{\"content\":";
    append_json_string(out, user_text);
    out += ",\"role\":\"user\"}],\"model\":";
    append_json_string(out, model);
    out += ",\"stream\":false,\"temperature\":0.2}";
    return out;
}

bool bypasses_proxy(std::string_view base_url) {
    return base_url.find("127.0.0.1") != std::string_view::npos ||
           base_url.find("localhost") != std::string_view::npos ||
           base_url.find("0.0.0.0") != std::string_view::npos;
}

std::string status_display_text(long code) {
    const char* phrase = nullptr;
    switch (code) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 103: phrase = "Early Hints"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non-Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 425: phrase = "Too Early"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(code) + " " + (phrase ? phrase : kUnknownStatusText);
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return iconv_to_utf8(bytes.substr(2), "UTF-16LE", 2).value_or("");
    if (bytes.starts_with("\xFE\xFF")) return iconv_to_utf8(bytes.substr(2), "UTF-16BE", 2).value_or("");
    std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
    std::size_t unit = 1;
    if (charset == "utf-16" || charset == "utf-16le") {
        charset = "UTF-16LE";
        unit = 2;
    } else if (charset == "utf-16be") {
        charset = "UTF-16BE";
        unit = 2;
    } else if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
               charset == "ascii") {
        charset = "CP1252";  // what browsers and their decoders read these labels as
    }
    if (auto text = iconv_to_utf8(bytes, charset, unit)) return *text;
    return utf8_lossy(bytes);
}

namespace {

// Whether `s` is empty once trimmed, without a trimmed copy.
bool is_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        if (!decode_utf8(s, i, cp) || !is_unicode_space(cp)) return false;
    }
    return true;
}

// Reads a reply body event by event and keeps only what the exchange needs:
// the three answer fields of choices[0].message. Nothing else of the body is stored, so a reply of any
// size costs no more than its own text (a tree of a flat array of a hundred
// million numbers would cost gigabytes). A key given twice counts with its
// last value, as in the parsed tree. Nesting is bounded by kMaxJsonDepth.
class ChatReplyReader {
public:
    ChatReplyReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool) { return scalar(nullptr); }
    bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(nullptr); }
    bool binary(Json::binary_t&) { return scalar(nullptr); }
    bool string(Json::string_t& text) { return scalar(&text); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(Json::string_t& k) {
        // Only the keys on the way to the answer matter.
        Frame& f = frames_.back();
        if (f.role == Role::kOther) f.key.clear();
        else f.key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception& e) {
        error_ = json_error_at(e, text_, offset);
        return false;
    }

    // What scan_json asks before a string: only the keys on the way to the
    // answer and the answer fields themselves are decoded.
    bool wants_key() const { return frames_.back().role != Role::kOther; }
    bool wants_string() { return answer_field() != nullptr; }

    const std::string& error() const { return error_; }
    // The answer, moved out of the reader.
    ChatReply take_reply() {
        ChatReply out;
        for (Field* f : {&content_, &reasoning_content_, &reasoning_}) {
            if (!f->has_value()) continue;
            if (f == &content_ && is_blank(**f)) continue;
            out.answer = std::move(**f);
            break;
        }
        return out;
    }

private:
    using Field = std::optional<std::string>;
    enum class Role { kRoot, kChoices, kFirst, kMessage, kOther };
    struct Frame {
        Role role;
        bool array;
        std::size_t index = 0;  // of the next element, in an array
        std::string key;        // the current key, in an object on the way
    };

    // The role the value starting now plays, from its place in its parent.
    Role role_here() const {
        if (frames_.empty()) return Role::kRoot;
        const Frame& parent = frames_.back();
        switch (parent.role) {
            case Role::kRoot: return !parent.array && parent.key == "choices" ? Role::kChoices : Role::kOther;
            case Role::kChoices: return parent.index == 0 ? Role::kFirst : Role::kOther;
            case Role::kFirst: return !parent.array && parent.key == "message" ? Role::kMessage : Role::kOther;
            default: return Role::kOther;
        }
    }

    // The answer field the value starting now is, if any.
    Field* answer_field() {
        if (frames_.empty() || frames_.back().role != Role::kMessage || frames_.back().array) return nullptr;
        const std::string& k = frames_.back().key;
        if (k == "content") return &content_;
        if (k == "reasoning_content") return &reasoning_content_;
        if (k == "reasoning") return &reasoning_;
        return nullptr;
    }

    // A value starts at the place `role`: what it replaces on the way to
    // the answer is gone.
    void begin(Role role) {
        if (Field* f = answer_field()) f->reset();
        switch (role) {
            case Role::kChoices:
            case Role::kFirst:
            case Role::kMessage:
                content_.reset();
                reasoning_content_.reset();
                reasoning_.reset();
                break;
            case Role::kRoot:
            case Role::kOther:
                break;
        }
    }

    void next_element() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    }

    bool scalar(Json::string_t* text) {
        begin(role_here());
        if (Field* f = answer_field(); f && text) *f = std::move(*text);
        next_element();
        return true;
    }

    bool open(bool array) {
        if (frames_.size() >= kMaxJsonDepth) {
            error_ = json_too_deep_text() + " " + position_text(text_, *taken_);
            return false;
        }
        const Role role = role_here();
        begin(role);
        // Only containers of the right kind lead on to the answer.
        const bool leads = (role == Role::kRoot && !array) || (role == Role::kChoices && array) ||
                           ((role == Role::kFirst || role == Role::kMessage) && !array);
        frames_.push_back(Frame{leads ? role : Role::kOther, array, 0, std::string()});
        return true;
    }

    bool close() {
        frames_.pop_back();
        next_element();
        return true;
    }

    std::string_view text_;
    const std::size_t* taken_;
    std::vector<Frame> frames_;
    std::string error_;
    Field content_, reasoning_content_, reasoning_;
};

}  // namespace

Result<ChatReply> read_chat_reply(std::string_view body) {
    std::size_t taken = 0;
    {
        // Read without nlohmann's lexer, which holds each token twice: a
        // reply of one long answer would cost three times its size.
        ChatReplyReader reader(body, &taken);
        if (scan_json(body, reader)) return reader.take_reply();
    }
    // A fault (or a reply past the bounds): nlohmann's reading names it.
    ChatReplyReader reader(body, &taken);
    const bool ok = Json::sax_parse(CountingIterator(body.data(), &taken),
                                    CountingIterator(body.data() + body.size(), &taken), &reader,
                                    Json::input_format_t::json, true);
    if (!ok || !reader.error().empty()) {
        return err(reader.error().empty() ? std::string(kInvalidJsonText) : reader.error());
    }
    return reader.take_reply();
}

std::chrono::milliseconds chat_timeout() {
    const auto set = test_knobs::chat_timeout();
    return set.count() > 0 ? set : kChatTimeout;
}

namespace {

// Steps from building the client to reading the body: the status and the
// decoded body text, or the error text.
struct RawReply {
    long status = 0;
    BodyBuffer received;  // the body as it came, when that is its text
    std::string decoded;  // else the body decoded
    bool is_decoded = false;

    std::string_view body() const { return is_decoded ? std::string_view(decoded) : received.view(); }
    void release() {
        received.release();
        std::string().swap(decoded);
    }
};

Result<RawReply> exchange(const AiEndpoint& ep, const std::string& url, const std::string& body,
                          const std::string& key) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return err(kBuilderErrorText);

    const std::string connect_failed = kConnectFailedPrefix;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return err(connect_failed + kBuilderErrorText);
    }
    char* normalised = nullptr;
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &normalised, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        curl_free(normalised);
        curl_free(scheme);
        return err(connect_failed + kBuilderErrorText);
    }
    const std::string sent_url = normalised;
    const std::string scheme_text = ascii_lower(scheme);
    curl_free(normalised);
    curl_free(scheme);
    const std::string for_url = std::string(kForUrlPrefix) + url_without_userinfo(parsed.get(), sent_url) + kForUrlSuffix;
    if (scheme_text != "http" && scheme_text != "https") {
        return err(connect_failed + kBuilderErrorText + for_url);
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
        return next != nullptr;
    };
    bool headers_ok = add_header("Content-Type: application/json") && add_header("Expect:");
    if (!key.empty()) {
        // A key that would break the header line is refused, never sent.
        if (has_control_char(key)) return err(connect_failed + kBuilderErrorText);
        headers_ok = headers_ok && add_header("Authorization: Bearer " + key);
    }
    if (!headers_ok) return err(kBuilderErrorText);

    ReplyState reply;
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, sent_url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(chat_timeout().count()));
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    // A proxy's answer to CONNECT is no reply of the service: only the
    // origin server's head may count as the reply head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (bypasses_proxy(ep.base_url)) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    }

    const CURLcode rc = curl_easy_perform(c);
    // A head that was cut off before its empty line never arrived, even when
    // libcurl takes the closed connection for the end of the reply.
    if (!reply.head_complete) return err(connect_failed + kSendingErrorText + for_url);
    if (rc != CURLE_OK) return err(std::string(kBodyErrorText) + for_url);
    RawReply out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // Text that decoding would leave as it is (no byte-order mark, UTF-8 by
    // its type, valid) is taken as it came, without a copy of the body.
    const std::string charset = charset_of(reply.content_type);
    const std::string_view got = reply.body.view();
    const bool as_is = (charset.empty() || charset == "utf-8" || charset == "utf8") &&
                       !got.starts_with("\xEF\xBB\xBF") && !got.starts_with("\xFF\xFE") &&
                       !got.starts_with("\xFE\xFF") && is_valid_utf8(got);
    if (as_is) {
        out.received = std::move(reply.body);
    } else {
        out.decoded = decode_body_text(got, reply.content_type);
        out.is_decoded = true;
    }
    return out;
}

}  // namespace

Result<std::string> chat_completion(const AiConfig& config, const std::string& system_prompt,
                                    const std::string& user_text, std::uint32_t max_tokens) {
    if (!config.enabled) return err(kAiDisabledText);
    const AiEndpoint ep = ai_endpoint(config);
    const std::string key = trim_unicode(ep.api_key);
    if (config.provider == "deepseek" && key.empty()) return err(kNoApiKeyText);
    const std::string url = chat_request_url(ep.base_url);
    const std::string body = chat_request_body(ep.model, system_prompt, user_text, max_tokens);

    auto raw = exchange(ep, url, body, key);
    if (!raw.ok()) return err(redact(raw.error(), key));
    if (raw->status < 200 || raw->status > 299) {
        return err(std::string(kStatusPrefix) + status_display_text(raw->status) + kStatusSeparator +
                   redacted_beginning(raw->body(), key, kStatusBodyChars));
    }
    auto reply = read_chat_reply(raw->body());
    // The body goes before the answer is worked on: the two together are
    // what reading a reply costs at most.
    raw->release();
    if (!reply.ok()) return err(redact(reply.error(), key));
    std::string answer = strip_think(reply->answer);
    if (answer.empty()) return err(kThinkingOnlyText);
    return answer;
}

}  // namespace fw
