/// @file
/// The host's JSON classes: a document (JSONNode) and views into it (JSONRef).
#pragma once

#include <Qelt/QeltBaseCoreExport.h>

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace Qelt {

class JSONNode;

/// A non-owning view of one value inside a JSONNode's document, or of a member
/// that an object does not have yet (an "absent" reference). It stays valid while
/// its document lives and the value it points into is not replaced.
///
/// Reading an absent reference gives the fallback, and walking it visits nothing.
/// Assigning a text to a reference sets the value to that JSON string; on an absent
/// member of an object, the assignment creates the member. Creating a member may
/// move the object's other members, so references to them must be taken anew.
/// An absent reference with nowhere to create the member (its parent is absent or
/// not an object) throws std::logic_error on assignment: that is a mistake of the
/// caller, and dropping the text silently would hide it.
///
/// A const reference is read-only: its members (operator[], get) and the elements
/// of its walk are const references too, and nothing can be assigned through any
/// of them. A const JSONNode gives only such references. A copy of one into a
/// non-const JSONRef (`JSONRef ref = doc["value"];`, `auto ref = ...`) is an
/// ordinary view again, as with any view type: the constness guards against
/// writing by mistake, not against a deliberate copy.
class QELTBASECORE_API JSONRef {
public:
    /// Walks the elements of an array from first to last. Every other kind of
    /// value (object, string, number, boolean, null, absent) has no elements.
    /// The elements are read-only; a copy of one into a JSONRef writes into it.
    // NOLINTNEXTLINE(readability-identifier-naming): named as the standard containers name theirs
    class QELTBASECORE_API const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag; ///< A forward iterator.
        using value_type = JSONRef;                          ///< Each element is a view.
        using difference_type = std::ptrdiff_t;              ///< Distance between two positions.
        using pointer = void;                                ///< Elements are views, not addressable.
        using reference = const JSONRef;                     ///< Dereferencing gives a read-only view.

        /// The end of an empty walk.
        const_iterator() = default;

        /// The element at this position, read-only.
        // NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
        const JSONRef operator*() const;
        /// Moves to the next element.
        const_iterator& operator++();
        /// Moves to the next element and returns the previous position.
        const_iterator operator++(int);
        /// Whether both name the same position.
        bool operator==(const const_iterator& other) const = default;

    private:
        friend class JSONRef;
        explicit const_iterator(boost::json::value* element) : m_element(element) {}
        boost::json::value* m_element = nullptr;
    };

    /// Whether the reference points at a value (false for an absent member).
    bool isPresent() const;
    bool isNull() const;   ///< Whether the value is JSON null.
    bool isString() const; ///< Whether the value is a string.
    bool isNumber() const; ///< Whether the value is a number (integer or floating-point).
    bool isBool() const;   ///< Whether the value is true or false.
    bool isObject() const; ///< Whether the value is an object.
    bool isArray() const;  ///< Whether the value is an array.

    /// True when this is an object that has a member of that name.
    bool exists(const std::string& name) const;
    /// The member of that name, read-only; an absent reference when this is an
    /// object without it, and an absent reference with nowhere to create it
    /// when this is not an object at all.
    // NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
    const JSONRef operator[](const std::string& name) const;
    /// The member of that name, as the const overload finds it, but writable.
    JSONRef operator[](const std::string& name);
    /// The member of that name, read-only, when this is an object that has it.
    std::optional<const JSONRef> get(const std::string& name) const;
    /// The member of that name, writable, when this is an object that has it.
    std::optional<JSONRef> get(const std::string& name);

    /// The first element of an array; end() for any other value.
    const_iterator begin() const;
    /// Past the last element of an array.
    const_iterator end() const;

    /// When this is an object that has a member of that name, sets text to
    /// the member's asHString(fallback) and returns true; otherwise returns
    /// false and leaves text as it was. It reads a member without making a
    /// reference to it, for walking many entries.
    bool readMemberText(const std::string& name, std::string& text, const std::string& fallback) const;

    /// The value as text: a string gives its characters; an integer its
    /// decimal digits; a floating-point number its shortest round-trip form
    /// (infinity as stringify writes it: 1e99999 or -1e99999); a boolean
    /// "true" or "false"; an object or array its compact JSON text, as
    /// stringify(false) gives it. Null and an absent reference give the
    /// fallback.
    std::string asHString(const std::string& fallback) const;

    /// Sets the value to the text as a JSON string (creating an absent member).
    /// The text is stored byte for byte; see JSONNode::stringify for how bytes
    /// that are not valid UTF-8 are written. Throws std::logic_error when there
    /// is nowhere to create the member, and std::invalid_argument for a null
    /// pointer.
    JSONRef& operator=(const std::string& text);
    /// The same as assigning std::string(text).
    JSONRef& operator=(const char* text);

    /// The value written out as JSON text, as JSONNode::stringify writes a
    /// document (numbers included); "null" for an absent reference.
    std::string stringify(bool pretty) const;

private:
    friend class JSONNode;
    friend class const_iterator;
    JSONRef(boost::json::value* value, boost::json::value* parent, std::string key);

    boost::json::value* m_value = nullptr;  // the value, or null when absent
    boost::json::value* m_parent = nullptr; // the object an absent member would go into
    std::string m_key;                      // that member's name
};

/// A parsed JSON document that owns its values.
///
/// A document keeps its values in one arena that is released as a whole when
/// the document goes: parsing and releasing cost few allocations, and the
/// memory of a value that an assignment replaces is only reclaimed then.
///
/// Parsing never throws for bad input: a text that is not JSON (or nests deeper
/// than kMaxDepth, or holds strings that are not valid UTF-8, or a number with
/// an exponent beyond 32 bits, such as 1e2147483648, which Boost.JSON refuses)
/// gives a document that is not valid and behaves as an empty object. Any
/// other number is read: one too large for a double (1e400) reads as infinity,
/// which stringify writes as 1e99999 (-1e99999 for minus infinity); one too
/// small reads as zero, and so does a zero with an exponent too large for a
/// double (0e400 and -0e400 both read as 0, where Boost.JSON alone gives NaN);
/// an integer beyond 64 bits reads as the nearest double. So whatever a
/// document writes reads back as the same document. Lack of memory still
/// throws.
///
/// A const document is read-only: root(), operator[] and get give const
/// references (see JSONRef), through which nothing can be assigned, members of
/// members included. A copy of one into a non-const JSONRef is an ordinary
/// view again.
///
/// Copying copies the whole document; a moved-from document is not valid and
/// behaves as an empty one that cannot be written to.
class QELTBASECORE_API JSONNode {
public:
    /// Deepest nesting of arrays and objects that parsing accepts.
    static constexpr std::size_t kMaxDepth = 64;

    /// An empty object, valid.
    JSONNode();
    /// Parses the text; see the class for what makes a document not valid.
    explicit JSONNode(const std::string& text);
    /// Copies the whole document.
    JSONNode(const JSONNode& other);
    /// Takes over the document; the source is left not valid and empty.
    JSONNode(JSONNode&& other) noexcept;
    /// Copies the whole document.
    JSONNode& operator=(const JSONNode& other);
    /// Takes over the document; the source is left not valid and empty.
    JSONNode& operator=(JSONNode&& other) noexcept;
    ~JSONNode();

    /// Whether the text parsed as JSON (an empty object made by JSONNode() is
    /// valid too).
    bool isValid() const;

    /// The top-level value of the document, read-only.
    // NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
    const JSONRef root() const;
    /// The top-level value of the document, writable.
    JSONRef root();

    /// root().exists(name).
    bool exists(const std::string& name) const;
    /// root()[name], read-only.
    // NOLINTNEXTLINE(readability-const-return-type): the constness is what makes the view read-only
    const JSONRef operator[](const std::string& name) const;
    /// root()[name], writable.
    JSONRef operator[](const std::string& name);
    /// root().get(name), read-only.
    std::optional<const JSONRef> get(const std::string& name) const;
    /// root().get(name), writable.
    std::optional<JSONRef> get(const std::string& name);

    /// The document as JSON text: compact when pretty is false, indented when
    /// true. Strings are written with quotes, backslashes and control characters
    /// escaped; bytes that are not valid UTF-8 are written as they are, so a
    /// strict reader rejects the document rather than reading altered text.
    /// JSON has no infinity: infinity is written as 1e99999 and minus infinity
    /// as -1e99999, which read back as the same doubles. NaN, which no JSON
    /// text means and parsing never makes, would be written as null.
    std::string stringify(bool pretty) const;

private:
    struct Document;

    std::unique_ptr<Document> m_document;
    bool m_valid = false;
};

} // namespace Qelt
