#include "JSONEscape.h"

#include <Qelt/JSONNode.h>

#include <boost/json.hpp>
#include <boost/json/parser.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace Qelt {

namespace {

namespace json = boost::json;

// A block of the arena's own, behind this header: for one large value, or
// one of the ever larger blocks that small values are carved out of.
struct alignas(std::max_align_t) LargeBlock {
    LargeBlock* next;
    std::size_t capacity; // bytes after the header
};

// Large blocks that documents let go of, kept for the next documents of the
// same thread: a thread that reads large listings or writes large values over
// and over reuses its blocks rather than having glibc unmap them (above its
// 32 MiB mmap threshold) or trim its heap, and fault them in again on every
// document. A thread keeps its largest few blocks, up to 512 MiB in all,
// which holds the document of a listing of a million settings (some 300 MB);
// with the default 8 MiB answer limit a document stays far below. A block
// goes to the thread that destroys its document, whichever made it.
class ThreadBlockCache {
public:
    static constexpr std::size_t kKeptBlocks = 8;
    static constexpr std::size_t kMostKeptBytes = std::size_t{512} * 1024 * 1024;
#if defined(_WIN32)
    // mingw-w64 runs thread_local destructors after it has freed the thread's
    // (emulated) thread_local storage, so a kept block could not be freed
    // safely when its thread ends: on Windows no block is kept.
    static constexpr bool kKeepsBlocks = false;
#else
    static constexpr bool kKeepsBlocks = true;
#endif

    ThreadBlockCache() = default;
    ThreadBlockCache(const ThreadBlockCache&) = delete;
    ThreadBlockCache& operator=(const ThreadBlockCache&) = delete;
    ThreadBlockCache(ThreadBlockCache&&) = delete;
    ThreadBlockCache& operator=(ThreadBlockCache&&) = delete;
    ~ThreadBlockCache() {
        t_gone = true;
        for (LargeBlock*& block : m_kept) {
            release(std::exchange(block, nullptr));
        }
    }

    // A block for that many bytes: the smallest kept one that has room and
    // that they fill a quarter of at least (a small value leaves a block for
    // a large one), a new one otherwise.
    static LargeBlock* take(std::size_t bytes) {
        if (keeping()) {
            LargeBlock** best = nullptr;
            for (LargeBlock*& kept : threadCache().m_kept) {
                if (kept != nullptr && kept->capacity >= bytes && kept->capacity / 4 <= bytes &&
                    (best == nullptr || kept->capacity < (*best)->capacity)) {
                    best = &kept;
                }
            }
            if (best != nullptr) {
                return std::exchange(*best, nullptr);
            }
        }
        void* memory = ::operator new(sizeof(LargeBlock) + bytes);
        // Owned by the arena's list of blocks until it comes back here.
        return new (memory) LargeBlock{nullptr, bytes}; // NOLINT(cppcoreguidelines-owning-memory)
    }

    // Takes back a block of a document that is going, in place of a smaller
    // kept one if the total allows; frees what it does not keep.
    static void giveBack(LargeBlock* block) noexcept {
        if (keeping() && block->capacity <= kMostKeptBytes) {
            ThreadBlockCache& cache = threadCache();
            LargeBlock** smallest = &cache.m_kept.front();
            std::size_t total = 0;
            for (LargeBlock*& kept : cache.m_kept) {
                total += kept != nullptr ? kept->capacity : 0;
                if (kept == nullptr || (*smallest != nullptr && kept->capacity < (*smallest)->capacity)) {
                    smallest = &kept;
                }
            }
            const std::size_t replaced = *smallest != nullptr ? (*smallest)->capacity : 0;
            if (replaced < block->capacity && total - replaced + block->capacity <= kMostKeptBytes) {
                std::swap(*smallest, block);
            }
        }
        release(block);
    }

private:
    static bool keeping() {
        return kKeepsBlocks && !t_gone;
    }

    static ThreadBlockCache& threadCache() {
        thread_local ThreadBlockCache cache;
        return cache;
    }

    static void release(LargeBlock* block) noexcept {
        ::operator delete(block); // NOLINT(cppcoreguidelines-owning-memory)
    }

    // Set once this thread's cache is destroyed, for documents destroyed later
    // in the thread's exit; trivially destructible, so never destroyed itself.
    static thread_local bool t_gone;

    std::array<LargeBlock*, kKeptBlocks> m_kept{};
};

thread_local bool ThreadBlockCache::t_gone = false;

// Blocks from the thread's cache, for the ever larger blocks of a document's
// small values and for the parser's working memory. Small requests go to the
// heap, which reuses such sizes well.
class CachedBlocks final : public json::memory_resource {
public:
    static json::memory_resource* instance() {
        static CachedBlocks blocks;
        return &blocks;
    }

private:
    static constexpr std::size_t kFewestCachedBytes = std::size_t{64} * 1024;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (alignment > alignof(std::max_align_t)) {
            return ::operator new(bytes, std::align_val_t(alignment));
        }
        if (bytes < kFewestCachedBytes) {
            return ::operator new(bytes);
        }
        return ThreadBlockCache::take(bytes) + 1;
    }

    void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override {
        if (alignment > alignof(std::max_align_t)) {
            ::operator delete(pointer, std::align_val_t(alignment));
        } else if (bytes < kFewestCachedBytes) {
            ::operator delete(pointer);
        } else {
            ThreadBlockCache::giveBack(static_cast<LargeBlock*>(pointer) - 1);
        }
    }

    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

// Where a document's values live. Small values are carved out of blocks of
// growing size, the first of them the arena's own buffer, so a small document
// takes one allocation; a value too large to share a block (a long string,
// a large array) gets a block of its own. Large blocks of either kind come
// from the thread's cache when it has one that fits. Everything is given back
// at once when the document goes, so releasing a value costs nothing and
// Boost.JSON skips destroying them one by one.
class DocumentArena final : public json::memory_resource {
public:
    DocumentArena() = default;
    DocumentArena(const DocumentArena&) = delete;
    DocumentArena& operator=(const DocumentArena&) = delete;
    DocumentArena(DocumentArena&&) = delete;
    DocumentArena& operator=(DocumentArena&&) = delete;
    ~DocumentArena() override {
        while (m_largeBlocks != nullptr) {
            ThreadBlockCache::giveBack(std::exchange(m_largeBlocks, m_largeBlocks->next));
        }
    }

private:
    static constexpr std::size_t kInitialBytes = 384;
    // Larger values get blocks of their own: in the shared blocks they would
    // double the next block's size.
    static constexpr std::size_t kLargeValueBytes = 4096;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes < kLargeValueBytes || alignment > alignof(std::max_align_t)) {
            return m_small.allocate(bytes, alignment);
        }
        LargeBlock* block = ThreadBlockCache::take(bytes);
        block->next = m_largeBlocks;
        m_largeBlocks = block;
        return block + 1;
    }

    void do_deallocate(void* /*pointer*/, std::size_t /*bytes*/, std::size_t /*alignment*/) override {}

    bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }

    // Left uninitialised: the arena hands it out before anything reads it.
    alignas(std::max_align_t) std::array<unsigned char, kInitialBytes> m_initial;
    json::monotonic_resource m_small{m_initial.data(), m_initial.size(), json::storage_ptr(CachedBlocks::instance())};
    LargeBlock* m_largeBlocks = nullptr;
};

json::parse_options strictOptions() {
    json::parse_options options;
    options.max_depth = JSONNode::kMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

// Boost.JSON 1.81 reads a zero with an exponent beyond a double's range
// (0e309, -0.0e400) as 0 times infinity: NaN, which no JSON text means, for a
// number that is zero. The NaN does not tell -0e400 from 0e400, so both read
// as 0. Nothing else reads as NaN: any other mantissa is nonzero, and times a
// power of ten gives a double or infinity. Documents are bounded in depth
// (see writeText).
void readNaNAsZero(json::value& value) {
    switch (value.kind()) {
    case json::kind::double_:
        if (std::isnan(value.get_double())) {
            value.emplace_double() = 0.0;
        }
        return;
    case json::kind::array:
        for (json::value& element : value.get_array()) {
            readNaNAsZero(element);
        }
        return;
    case json::kind::object:
        for (json::key_value_pair& member : value.get_object()) {
            readNaNAsZero(member.value());
        }
        return;
    default:
        return;
    }
}

// How the numbers JSON has no text for are written. Any exponent beyond a
// double's range reads back as infinity, so 1e99999 keeps the value; NaN has
// no such text.
std::string_view nonFiniteText(double number) {
    if (std::isnan(number)) {
        return "null";
    }
    return number > 0 ? "1e99999" : "-1e99999";
}

std::string doubleToText(double number) {
    if (!std::isfinite(number)) {
        return std::string(nonFiniteText(number));
    }
    // Shortest text that reads back as the same double; 32 bytes cover every form.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    if (result.ec != std::errc{}) {
        return json::serialize(json::value(number));
    }
    return {buffer.data(), result.ptr};
}

// Room for any number as Boost.JSON writes it (at most 27 characters).
using NumberBuffer = std::array<char, 32>;

// A number as Boost.JSON's serializer spells it (a double as 2.5E-1, 1E0),
// but for the numbers that it would spell as no JSON does (Infinity, NaN).
std::string_view numberText(const json::value& number, NumberBuffer& buffer) {
    char* const first = buffer.data();
    char* const last = first + buffer.size();
    switch (number.kind()) {
    case json::kind::int64:
        return {first, std::to_chars(first, last, number.get_int64()).ptr};
    case json::kind::uint64:
        return {first, std::to_chars(first, last, number.get_uint64()).ptr};
    default:
        break;
    }
    if (!std::isfinite(number.get_double())) {
        return nonFiniteText(number.get_double());
    }
    json::serializer serializer;
    serializer.reset(&number);
    const json::string_view text = serializer.read(first, buffer.size());
    return {text.data(), text.size()};
}

// Strings at least this long are scanned for bytes to escape only once when
// none of them has any (see TextSize), as a large value usually has none.
constexpr std::size_t kLongStringBytes = 1024;

// Counts what writeText would append, so that the text can be reserved at
// its exact size before it is written.
struct TextSize {
    std::size_t bytes = 0;
    // Whether every long string is written as it is, quotes aside.
    bool longStringsPlain = true;

    void push_back(char /*c*/) { ++bytes; } // NOLINT(readability-identifier-naming): std::string's spelling
    void append(std::string_view text) { bytes += text.size(); }
    void append(std::size_t count, char /*c*/) { bytes += count; }
};

// Writes what TextSize counted.
struct TextOut {
    std::string& text;
    // As TextSize found it: long strings are then copied without a second scan.
    bool longStringsPlain;

    void push_back(char c) { text.push_back(c); } // NOLINT(readability-identifier-naming): std::string's spelling
    void append(std::string_view more) { text.append(more); }
    void append(std::size_t count, char c) { text.append(count, c); }
};

void writeString(TextOut& out, std::string_view text) {
    if (out.longStringsPlain && text.size() >= kLongStringBytes) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    JSONEscape::appendQuoted(out.text, text);
}

void writeString(TextSize& size, std::string_view text) {
    const std::size_t quoted = JSONEscape::quotedSize(text);
    size.bytes += quoted;
    if (text.size() >= kLongStringBytes && quoted != text.size() + 2) {
        size.longStringsPlain = false;
    }
}

std::string_view stringView(const json::string& text) {
    return {text.data(), text.size()};
}

// Where writeText puts a value: indented or not, and how deep.
struct Layout {
    bool pretty;
    std::size_t level;

    Layout inside() const { return {pretty, level + 1}; }
};

// Writes an object's members or an array's elements between the brackets:
// compact, or one per indented line (two spaces per level); an empty
// container stays on one line.
template <typename Out, typename Items, typename WriteItem>
void writeBracketed(Out& out, const Items& items, char open, char close, Layout layout, WriteItem writeItem) {
    out.push_back(open);
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        if (layout.pretty) {
            out.push_back('\n');
            out.append((layout.level + 1) * 2, ' ');
        }
        writeItem(item);
    }
    if (layout.pretty && !items.empty()) {
        out.push_back('\n');
        out.append(layout.level * 2, ' ');
    }
    out.push_back(close);
}

// Writes a value as Boost.JSON's serializer writes it, but for the numbers
// that it would spell as no JSON does (see numberText); indented or compact.
// Out is a TextOut that writes the text, or a TextSize that counts it.
// Documents only come from the parser (bounded by kMaxDepth) and from string
// assignments, so the recursion is bounded.
template <typename Out> void writeText(Out& out, const json::value& value, Layout layout) {
    switch (value.kind()) {
    case json::kind::object:
        writeBracketed(out, value.get_object(), '{', '}', layout, [&out, layout](const json::key_value_pair& member) {
            writeString(out, member.key());
            out.append(layout.pretty ? ": " : ":");
            writeText(out, member.value(), layout.inside());
        });
        return;
    case json::kind::array:
        writeBracketed(out, value.get_array(), '[', ']', layout,
                       [&out, layout](const json::value& element) { writeText(out, element, layout.inside()); });
        return;
    case json::kind::string:
        writeString(out, stringView(value.get_string()));
        return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: {
        NumberBuffer buffer;
        out.append(numberText(value, buffer));
        return;
    }
    case json::kind::bool_:
        out.append(value.get_bool() ? "true" : "false");
        return;
    case json::kind::null:
        break;
    }
    out.append("null");
}

// The text in one allocation of exactly its size, written once.
std::string writeValue(const json::value& value, bool pretty) {
    const Layout layout{pretty, 0};
    TextSize size;
    writeText(size, value, layout);
    std::string text;
    text.reserve(size.bytes);
    TextOut out{text, size.longStringsPlain};
    writeText(out, value, layout);
    return text;
}

// A value as JSONRef::asHString gives it.
std::string textOf(const json::value& value, const std::string& fallback) {
    switch (value.kind()) {
    case json::kind::string: {
        const auto& text = value.get_string();
        return {text.data(), text.size()};
    }
    case json::kind::int64:
        return std::to_string(value.get_int64());
    case json::kind::uint64:
        return std::to_string(value.get_uint64());
    case json::kind::double_:
        return doubleToText(value.get_double());
    case json::kind::bool_:
        return value.get_bool() ? "true" : "false";
    case json::kind::object:
    case json::kind::array:
        return writeValue(value, false);
    case json::kind::null:
        break;
    }
    return fallback;
}

// The elements a walk visits: an array's, first to last; nothing for anything
// else. An empty walk is two default iterators, whatever was walked.
std::pair<json::value*, json::value*> elementRange(json::value* value) {
    json::array* array = value != nullptr ? value->if_array() : nullptr;
    if (array == nullptr || array->empty()) {
        return {nullptr, nullptr};
    }
    return {array->data(), array->data() + array->size()};
}

} // namespace

} // namespace Qelt

// Values of a document are never given back one by one (see DocumentArena).
template <> struct boost::json::is_deallocate_trivial<Qelt::DocumentArena> : std::true_type {};

namespace Qelt {

// ---------------------------------------------------------------------------
// JSONRef::const_iterator

// NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
const JSONRef JSONRef::const_iterator::operator*() const {
    return {m_element, nullptr, {}};
}

JSONRef::const_iterator& JSONRef::const_iterator::operator++() {
    ++m_element;
    return *this;
}

JSONRef::const_iterator JSONRef::const_iterator::operator++(int) {
    const_iterator previous = *this;
    ++m_element;
    return previous;
}

// ---------------------------------------------------------------------------
// JSONRef

JSONRef::JSONRef(boost::json::value* value, boost::json::value* parent, std::string key)
    : m_value(value), m_parent(parent), m_key(std::move(key)) {}

bool JSONRef::isPresent() const {
    return m_value != nullptr;
}
bool JSONRef::isNull() const {
    return m_value != nullptr && m_value->is_null();
}
bool JSONRef::isString() const {
    return m_value != nullptr && m_value->is_string();
}
bool JSONRef::isNumber() const {
    return m_value != nullptr && m_value->is_number();
}
bool JSONRef::isBool() const {
    return m_value != nullptr && m_value->is_bool();
}
bool JSONRef::isObject() const {
    return m_value != nullptr && m_value->is_object();
}
bool JSONRef::isArray() const {
    return m_value != nullptr && m_value->is_array();
}

bool JSONRef::exists(const std::string& name) const {
    if (m_value == nullptr) {
        return false;
    }
    const auto* object = m_value->if_object();
    return object != nullptr && object->contains(name);
}

// NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
const JSONRef JSONRef::operator[](const std::string& name) const {
    if (m_value == nullptr) {
        return {nullptr, nullptr, name};
    }
    auto* object = m_value->if_object();
    if (object == nullptr) {
        return {nullptr, nullptr, name};
    }
    json::value* member = object->if_contains(name);
    // Only an absent member needs its name, to be created by an assignment.
    return {member, m_value, member != nullptr ? std::string() : name};
}

JSONRef JSONRef::operator[](const std::string& name) {
    return std::as_const(*this)[name];
}

std::optional<const JSONRef> JSONRef::get(const std::string& name) const {
    JSONRef member = (*this)[name];
    if (!member.isPresent()) {
        return std::nullopt;
    }
    return member;
}

std::optional<JSONRef> JSONRef::get(const std::string& name) {
    return std::as_const(*this).get(name);
}

JSONRef::const_iterator JSONRef::begin() const {
    return const_iterator(elementRange(m_value).first);
}

JSONRef::const_iterator JSONRef::end() const {
    return const_iterator(elementRange(m_value).second);
}

std::string JSONRef::asHString(const std::string& fallback) const {
    if (m_value == nullptr) {
        return fallback;
    }
    return textOf(*m_value, fallback);
}

bool JSONRef::readMemberText(const std::string& name, std::string& text, const std::string& fallback) const {
    const json::object* object = m_value != nullptr ? m_value->if_object() : nullptr;
    const json::value* member = object != nullptr ? object->if_contains(name) : nullptr;
    if (member == nullptr) {
        return false;
    }
    text = textOf(*member, fallback);
    return true;
}

JSONRef& JSONRef::operator=(const std::string& text) {
    if (m_value == nullptr) {
        if (m_parent == nullptr || !m_parent->is_object()) {
            throw std::logic_error("JSONRef: cannot assign to member \"" + m_key +
                                   "\" of a value that is not an object");
        }
        // operator[] of the object inserts the member, or finds it when
        // another reference has created it meanwhile.
        m_value = &m_parent->get_object()[m_key];
    }
    m_value->emplace_string().assign(text);
    return *this;
}

JSONRef& JSONRef::operator=(const char* text) {
    if (text == nullptr) {
        throw std::invalid_argument("JSONRef: cannot assign a null text");
    }
    return *this = std::string(text);
}

std::string JSONRef::stringify(bool pretty) const {
    if (m_value == nullptr) {
        return "null";
    }
    return writeValue(*m_value, pretty);
}

// ---------------------------------------------------------------------------
// JSONNode

// The arena and the values in it.
struct JSONNode::Document {
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    Document(Document&&) = delete;
    Document& operator=(Document&&) = delete;
    ~Document() = default;

    DocumentArena arena;
    // Declared after the arena, which must outlive it.
    json::value root = json::value(json::storage_ptr(&arena));
};

JSONNode::JSONNode() : m_document(std::make_unique<Document>()), m_valid(true) {
    m_document->root.emplace_object();
}

JSONNode::JSONNode(const std::string& text) : m_document(std::make_unique<Document>()) {
    // The empty object every new body starts from needs no parser, whose
    // setting up costs more than the rest of building a small body.
    if (text == "{}") {
        m_document->root.emplace_object();
        m_valid = true;
        return;
    }
    json::error_code error;
    // The parser's working memory starts in a small buffer here, where
    // Boost.JSON's parse() takes 4 KiB of stack: a typical answer needs far
    // less, and touching less leaves more of the transfer's memory in cache.
    // A larger document takes what more it needs from the heap.
    std::array<unsigned char, 512> scratch;
    json::parser parser(json::storage_ptr(CachedBlocks::instance()), strictOptions(), scratch.data(), scratch.size());
    parser.reset(m_document->root.storage());
    parser.write(text.data(), text.size(), error);
    if (!error) {
        json::value parsed = parser.release();
        readNaNAsZero(parsed);
        m_document->root.swap(parsed);
        m_valid = true;
    }
    if (!m_valid) {
        m_document->root.emplace_object();
    }
}

JSONNode::JSONNode(const JSONNode& other) : m_document(std::make_unique<Document>()), m_valid(other.m_valid) {
    if (other.m_document) {
        m_document->root = json::value(other.m_document->root, m_document->root.storage());
    } else {
        m_document->root.emplace_object();
    }
}

JSONNode::JSONNode(JSONNode&& other) noexcept
    : m_document(std::move(other.m_document)), m_valid(std::exchange(other.m_valid, false)) {}

JSONNode& JSONNode::operator=(const JSONNode& other) {
    if (this != &other) {
        JSONNode copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JSONNode& JSONNode::operator=(JSONNode&& other) noexcept {
    if (this != &other) {
        m_document = std::move(other.m_document);
        m_valid = std::exchange(other.m_valid, false);
    }
    return *this;
}

JSONNode::~JSONNode() = default;

bool JSONNode::isValid() const {
    return m_valid;
}

// NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
const JSONRef JSONNode::root() const {
    // A moved-from document has no values; its root is absent with nowhere to write.
    return {m_document ? &m_document->root : nullptr, nullptr, {}};
}

JSONRef JSONNode::root() {
    return std::as_const(*this).root();
}

bool JSONNode::exists(const std::string& name) const {
    return root().exists(name);
}

// NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
const JSONRef JSONNode::operator[](const std::string& name) const {
    return root()[name];
}

JSONRef JSONNode::operator[](const std::string& name) {
    return root()[name];
}

std::optional<const JSONRef> JSONNode::get(const std::string& name) const {
    return root().get(name);
}

std::optional<JSONRef> JSONNode::get(const std::string& name) {
    return root().get(name);
}

std::string JSONNode::stringify(bool pretty) const {
    if (!m_document) {
        return "{}";
    }
    return writeValue(m_document->root, pretty);
}

} // namespace Qelt
