#pragma once

// A streaming XML parser over expat for the parts of a workbook package.
//
// Names reach the handler as local names (any "prefix:" removed), which is how the workbook
// parts are read whichever prefix a writer chose. A document with a DOCTYPE is refused, so no
// entity can be declared, let alone expanded. Every block of memory expat uses (it holds cell
// texts) is wiped before release.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

typedef struct XML_ParserStruct* XML_Parser;

namespace quillnest {

// The attributes of a start tag, as expat gives them: name, value, name, value, ..., null.
class XmlAttributes {
public:
    explicit XmlAttributes(const char** pairs) noexcept : pairs_(pairs) {}

    // The value of the first attribute with this local name.
    std::optional<std::string_view> get(std::string_view local_name) const noexcept;

    template <class F>
    void for_each(F&& visit) const {
        for (const char** p = pairs_; *p != nullptr; p += 2) {
            visit(local_name(p[0]), std::string_view(p[1]));
        }
    }

    static std::string_view local_name(std::string_view name) noexcept {
        const std::size_t colon = name.rfind(':');
        return colon == std::string_view::npos ? name : name.substr(colon + 1);
    }
    // The same for the names expat gives: one pass over the few bytes of a name, where taking
    // its length and then searching it would be two calls per name, for every cell.
    static std::string_view local_name(const char* name) noexcept {
        const char* local = name;
        const char* end = name;
        for (; *end != '\0'; ++end) {
            if (*end == ':') local = end + 1;
        }
        return {local, static_cast<std::size_t>(end - local)};
    }

    // Visits the attributes with the values left as expat gives them, for a caller that needs
    // the length of only a few of them.
    template <class F>
    void for_each_raw(F&& visit) const {
        for (const char** p = pairs_; *p != nullptr; p += 2) visit(local_name(p[0]), p[1]);
    }

private:
    const char** pairs_;
};

class XmlParser;

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual void end(std::string_view name) = 0;
    // Character data, in pieces of any size.
    virtual void text(std::string_view) {}

protected:
    // Ends the parse; XmlParser::feed gives the reason.
    void fail(std::string reason);
    // Ends the parse without an error: the rest of the document is not wanted. XmlParser::feed
    // succeeds from then on without reading further.
    void finish();
    // How many bytes of the document come before the event being handled.
    std::uint64_t parsed_bytes() const noexcept;

private:
    friend class XmlParser;
    XmlParser* parser_ = nullptr;
};

class XmlParser {
public:
    explicit XmlParser(XmlHandler& handler);
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;
    ~XmlParser();

    // Parses the next piece of the document; last marks its end. Errors carry a text.
    std::expected<void, std::string> feed(std::string_view piece, bool last);

    // Ends the parse from inside a handler; feed then gives the reason.
    void stop(std::string reason);
    // Ends the parse from inside a handler, without an error (XmlHandler::finish).
    void finish();
    // Whether finish ended the parse.
    bool finished() const noexcept { return finished_; }
    // How many bytes of the document come before the current event.
    std::uint64_t parsed_bytes() const noexcept;

private:
    XML_Parser parser_;
    XmlHandler& handler_;
    std::optional<std::string> stopped_;
    bool finished_ = false;
    friend struct XmlCallbacks;
};

}  // namespace quillnest
