// SharedText: an immutable text passed by reference. Copies of one share its
// buffer, so a large reply (a list of every fragment is tens of megabytes)
// goes from the command that wrote it through the dispatcher, a kept reply
// and the reply channel to the page without being copied on the way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fw {

class SharedText {
public:
    SharedText() = default;
    // Takes the text over: an rvalue is moved in, never copied.
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return text_ ? text_->size() : 0; }
    bool empty() const { return size() == 0; }

    // The shared buffer itself (null for an empty SharedText made by default),
    // for a holder that keeps it beyond this object.
    const std::shared_ptr<const std::string>& buffer() const { return text_; }

    // Whether both share one buffer: the same text without a comparison.
    bool shares_buffer_with(const SharedText& o) const { return text_ && text_ == o.text_; }

    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }

private:
    std::shared_ptr<const std::string> text_;
};

}  // namespace fw
