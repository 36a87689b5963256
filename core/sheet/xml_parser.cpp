/*
 * Connects expat to an XmlHandler. A parser made with wiping allocation functions passes every
 * start tag, end tag and piece of character data to the handler under its local name, and it stops
 * at a DOCTYPE. While the parser lives, the handler and the parser point at each other, so the
 * handler's fail, finish and parsed_bytes act on the running parse. feed turns expat's status,
 * together with any recorded stop reason or finish, into its result.
 */
#include "sheet/xml_parser.h"

#include <expat.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "common/secret.h"

namespace quillnest {
namespace {

// Every block carries its size in front of it, so that it can be wiped when released.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* wiping_malloc(std::size_t n) {
    // The header is alignof(std::max_align_t) bytes rather than just sizeof n, so the pointer
    // handed to expat keeps malloc's alignment; the size is stored in the header's first bytes.
    auto* block = static_cast<unsigned char*>(std::malloc(n + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &n, sizeof n);
    return block + kBlockHeader;
}

std::size_t block_size(void* p) {
    std::size_t n;
    std::memcpy(&n, static_cast<unsigned char*>(p) - kBlockHeader, sizeof n);
    return n;
}

void wiping_free(void* p) {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kBlockHeader;
    // The wipe covers the header as well as the n bytes expat asked for.
    secure_wipe(block, block_size(p) + kBlockHeader);
    std::free(block);
}

// A plain realloc would release the old block unwiped: move by hand instead.
void* wiping_realloc(void* p, std::size_t n) {
    if (p == nullptr) return wiping_malloc(n);
    void* moved = wiping_malloc(n);
    if (moved == nullptr) return nullptr;
    // Copies only as much as both blocks hold: growing from 10 to 40 bytes copies 10, and
    // shrinking from 40 to 10 copies 10. The old block is freed only once the new one exists, so
    // on failure expat still has its old block, as with realloc.
    std::memcpy(moved, p, std::min(n, block_size(p)));
    wiping_free(p);
    return moved;
}

const XML_Memory_Handling_Suite kWipingMemory = {wiping_malloc, wiping_realloc, wiping_free};

}  // namespace

std::optional<std::string_view> XmlAttributes::get(std::string_view name) const noexcept {
    // Matching is by local name, so "r:id" and "id" both match "id"; the first one in document
    // order wins.
    for (const char** p = pairs_; *p != nullptr; p += 2) {
        if (local_name(p[0]) == name) return std::string_view(p[1]);
    }
    return std::nullopt;
}

struct XmlCallbacks {
    static XmlParser& self(void* data) { return *static_cast<XmlParser*>(data); }

    static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
        XmlParser& parser = self(data);
        parser.handler_.start(XmlAttributes::local_name(name), XmlAttributes(attributes));
    }
    static void end(void* data, const XML_Char* name) {
        self(data).handler_.end(XmlAttributes::local_name(name));
    }
    static void text(void* data, const XML_Char* s, int length) {
        self(data).handler_.text(std::string_view(s, static_cast<std::size_t>(length)));
    }
    static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // Stopping at the start of the DOCTYPE ends the parse before any entity declaration in it
        // is read.
        self(data).stop("DOCTYPE not allowed");
    }
};

XmlParser::XmlParser(XmlHandler& handler)
    : parser_(XML_ParserCreate_MM(nullptr, &kWipingMemory, nullptr)), handler_(handler) {
    if (parser_ == nullptr) throw std::bad_alloc();
    // Links the handler to this parser so that fail, finish and parsed_bytes act on it; the
    // destructor undoes the link, after which those calls do nothing or give 0.
    handler_.parser_ = this;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, XmlCallbacks::start, XmlCallbacks::end);
    XML_SetCharacterDataHandler(parser_, XmlCallbacks::text);
    XML_SetStartDoctypeDeclHandler(parser_, XmlCallbacks::doctype);
}

XmlParser::~XmlParser() {
    handler_.parser_ = nullptr;
    XML_ParserFree(parser_);
}

void XmlHandler::fail(std::string reason) {
    if (parser_ != nullptr) parser_->stop(std::move(reason));
}

std::uint64_t XmlHandler::parsed_bytes() const noexcept {
    return parser_ != nullptr ? parser_->parsed_bytes() : 0;
}

std::uint64_t XmlParser::parsed_bytes() const noexcept {
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    // expat gives -1 when no event is being handled, and that becomes 0.
    return index < 0 ? 0 : static_cast<std::uint64_t>(index);
}

void XmlHandler::finish() {
    if (parser_ != nullptr) parser_->finish();
}

void XmlParser::finish() {
    // A finish after a stop is ignored, so feed keeps reporting the stop's reason.
    if (stopped_ || finished_) return;
    finished_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

void XmlParser::stop(std::string reason) {
    // Only the first reason is kept, but each call stops expat again.
    if (!stopped_) stopped_ = std::move(reason);
    XML_StopParser(parser_, XML_FALSE);
}

std::expected<void, std::string> XmlParser::feed(std::string_view piece, bool last) {
    if (stopped_) return std::unexpected(*stopped_);
    if (finished_) return {};
    while (true) {
        // XML_Parse takes an int length, so a longer piece is fed in slices, and only the slice
        // that ends the last piece is marked final. Example: a 3 GiB last piece goes first as a
        // slice of 2,147,483,647 bytes that is not final, then the remaining bytes as the final
        // slice.
        const std::size_t n = std::min<std::size_t>(piece.size(), std::numeric_limits<int>::max());
        const bool final_piece = last && n == piece.size();
        if (XML_Parse(parser_, piece.data(), static_cast<int>(n), final_piece) != XML_STATUS_OK) {
            // A stop from a handler makes XML_Parse fail as aborted, so the recorded reason or the
            // finish decides the result before expat's own error text is used.
            if (stopped_) return std::unexpected(*stopped_);
            if (finished_) return {};
            return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) +
                                   " at line " + std::to_string(XML_GetCurrentLineNumber(parser_)));
        }
        if (stopped_) return std::unexpected(*stopped_);
        if (finished_) return {};
        piece.remove_prefix(n);
        if (piece.empty()) return {};
    }
}

}  // namespace quillnest
