#include "reply_folds.hpp"

#include "quillmarsh/redis/store_error.hpp"
#include "quillmarsh/util/decimal.hpp"
#include "quillmarsh/util/utf8.hpp"

#include <algorithm>
#include <utility>

namespace quillmarsh::redis {
namespace {

using util::map_entry_bytes;
using util::text_heap_bytes;

// An array's declared length is the peer's word, up to 2^31: room is reserved for at most this
// many elements up front, and the rest grows with the elements that actually arrive.
constexpr std::size_t max_reserved_elements = 1024;

std::string_view kind_name(Reply::Kind kind)
{
    switch (kind) {
        case Reply::Kind::String: return "a bulk string";
        case Reply::Kind::Status: return "a status";
        case Reply::Kind::Error: return "an error";
        case Reply::Kind::Integer: return "an integer";
        case Reply::Kind::Nil: return "nil";
        case Reply::Kind::Array: return "an array";
    }
    return "an unknown reply";
}

[[noreturn]] void refuse_shape(std::string_view expected, Reply::Kind got)
{
    throw StoreError("expected " + std::string(expected) + " from Redis, got " + std::string(kind_name(got)));
}

bool is_text(Reply::Kind kind) { return kind == Reply::Kind::String || kind == Reply::Kind::Status; }

void require_utf8(std::string_view text)
{
    if (!util::is_valid_utf8(text)) {
        throw StoreError("a text in the Redis reply is not valid UTF-8");
    }
}

std::size_t reserved(std::size_t declared) { return std::min(declared, max_reserved_elements); }

// Appends, charging the vector's growth in capacity.
template <typename T, typename... Args>
T& append(std::vector<T>& into, util::MemoryCharge& charge, Args&&... args)
{
    const std::size_t capacity = into.capacity();
    T& added = into.emplace_back(std::forward<Args>(args)...);
    if (into.capacity() != capacity) {
        charge.add((into.capacity() - capacity) * sizeof(T));
    }
    return added;
}

}  // namespace

// ---- TreeFold ----------------------------------------------------------------------------------

Reply& TreeFold::place(ReplyPlace at, Reply::Kind kind)
{
    charge_.add(sizeof(Reply));
    if (at.depth == 0) {
        root_ = Reply{};
        root_.kind = kind;
        open_.clear();
        return root_;
    }
    // hiredis finishes each element before the next begins: the arrays deeper than this one's
    // parent are complete, and only complete siblings move when the parent grows.
    if (open_.size() < static_cast<std::size_t>(at.depth)) {
        throw StoreError("a Redis reply element arrived outside its array");
    }
    open_.resize(static_cast<std::size_t>(at.depth));
    Reply& node = open_.back()->elements.emplace_back();
    node.kind = kind;
    return node;
}

void TreeFold::text(ReplyPlace at, Reply::Kind kind, std::string_view text)
{
    Reply& node = place(at, kind);
    node.text.assign(text);
    charge_.add(text_heap_bytes(node.text));
}

void TreeFold::integer(ReplyPlace at, long long value) { place(at, Reply::Kind::Integer).integer = value; }

void TreeFold::nil(ReplyPlace at) { place(at, Reply::Kind::Nil); }

void TreeFold::array(ReplyPlace at, std::size_t elements)
{
    charge_.require_room(elements * least_element_bytes);
    Reply& node = place(at, Reply::Kind::Array);
    node.elements.reserve(reserved(elements));
    charge_.add(node.elements.capacity() * sizeof(Reply));
    open_.push_back(&node);
}

// ---- ArrayFold ---------------------------------------------------------------------------------

void ArrayFold::root(Reply::Kind kind) { root_ = kind; }

void ArrayFold::wrong_shape(Reply::Kind got) const { refuse_shape(expected_, got); }

void ArrayFold::nested(ReplyPlace) { wrong_shape(Reply::Kind::Array); }

void ArrayFold::text(ReplyPlace at, Reply::Kind kind, std::string_view text)
{
    if (at.depth == 0) {
        root(kind);
    } else if (at.depth == 1) {
        element({at, kind, text, 0});
    } else {
        nested(at);
    }
}

void ArrayFold::integer(ReplyPlace at, long long value)
{
    if (at.depth == 0) {
        root(Reply::Kind::Integer);
    } else if (at.depth == 1) {
        element({at, Reply::Kind::Integer, {}, value});
    } else {
        nested(at);
    }
}

void ArrayFold::nil(ReplyPlace at)
{
    if (at.depth == 0) {
        root(Reply::Kind::Nil);
    } else if (at.depth == 1) {
        element({at, Reply::Kind::Nil, {}, 0});
    } else {
        nested(at);
    }
}

void ArrayFold::array(ReplyPlace at, std::size_t elements)
{
    if (at.depth == 0) {
        root(Reply::Kind::Array);
        charge_.require_room(least_bytes(elements));
        begin(elements);
    } else if (at.depth == 1) {
        element({at, Reply::Kind::Array, {}, 0});
    } else {
        nested(at);
    }
}

void ArrayFold::finish()
{
    if (root_ != Reply::Kind::Array) {
        wrong_shape(root_.value_or(Reply::Kind::Nil));
    }
    charge_.flush();
}

// ---- TextsFold ---------------------------------------------------------------------------------

TextsFold::TextsFold(std::vector<std::string>& into, util::MemoryCharge& charge)
    : ArrayFold("a list of texts", charge), into_(into)
{}

void TextsFold::begin(std::size_t elements)
{
    const std::size_t capacity = into_.capacity();
    into_.reserve(reserved(elements));
    charge_.add((into_.capacity() - capacity) * sizeof(std::string));
}

void TextsFold::element(const Element& element)
{
    if (!is_text(element.kind)) {
        wrong_shape(element.kind);
    }
    require_utf8(element.text);
    const std::string& added = append(into_, charge_, element.text);
    charge_.add(text_heap_bytes(added));
}

// ---- MemberCountsFold --------------------------------------------------------------------------

MemberCountsFold::MemberCountsFold(util::MemoryCharge& charge) : ArrayFold("member and score pairs", charge) {}

void MemberCountsFold::begin(std::size_t elements)
{
    if (elements % 2 != 0) {
        throw StoreError("a Redis member and score reply has an odd number of elements");
    }
}

void MemberCountsFold::element(const Element& element)
{
    if (element.at.index % 2 == 0) {
        if (!is_text(element.kind)) {
            wrong_shape(element.kind);
        }
        require_utf8(element.text);
        member_.assign(element.text);
        return;
    }
    const bool text = is_text(element.kind);
    const std::optional<std::uint64_t> count = text ? util::parse_digits(element.text) : std::nullopt;
    if (!count) {
        throw StoreError("the score of a Redis member is not an unsigned integer"
                         + (text ? ": " + std::string(element.text) : std::string()));
    }
    take(member_, *count);
}

std::size_t least_map_growth_bytes(std::size_t elements, std::size_t entries_held)
{
    const std::size_t pairs = elements / 2;
    return pairs > entries_held ? (pairs - entries_held) * map_entry_bytes(std::string()) : 0;
}

// Room for the whole reply up front, as its size is declared: the map's order (a ranking's
// candidates, whose order the count script's keys follow) is then what it was when the map was
// made from the whole reply. A declared size is the peer's word: beyond max_reserved_pairs the map
// grows with the pairs that arrive.
void CountsByTextFold::begin(std::size_t elements)
{
    MemberCountsFold::begin(elements);
    constexpr std::size_t max_reserved_pairs = 64 * 1024;
    const std::size_t buckets = into_.bucket_count();
    into_.reserve(std::min(elements / 2, max_reserved_pairs));
    charge_.add((into_.bucket_count() - buckets) * sizeof(void*));
}

void CountsByTextFold::take(std::string& member, std::uint64_t count)
{
    const auto [entry, inserted] = into_.try_emplace(std::move(member), count);
    if (inserted) {
        charge_.add(map_entry_bytes(entry->first));
    }
}

void AddedCountsFold::take(std::string& member, std::uint64_t count)
{
    const auto [entry, inserted] = into_.try_emplace(std::move(member), 0);
    entry->second += count;
    if (inserted) {
        charge_.add(map_entry_bytes(entry->first));
    }
}

void CountsListFold::take(std::string& member, std::uint64_t count)
{
    const auto& added = append(into_, charge_, std::move(member), count);
    charge_.add(text_heap_bytes(added.first));
}

// ---- CountsFold --------------------------------------------------------------------------------

CountsFold::CountsFold(std::vector<std::uint64_t>& into, util::MemoryCharge& charge)
    : ArrayFold("a list of counts", charge), into_(into)
{}

void CountsFold::begin(std::size_t elements)
{
    const std::size_t capacity = into_.capacity();
    into_.reserve(reserved(elements));
    charge_.add((into_.capacity() - capacity) * sizeof(std::uint64_t));
}

void CountsFold::element(const Element& element)
{
    std::optional<std::uint64_t> count;
    if (element.kind == Reply::Kind::Integer && element.number >= 0) {
        count = static_cast<std::uint64_t>(element.number);
    } else if (is_text(element.kind)) {
        count = util::parse_digits(element.text);
    }
    if (!count) {
        throw StoreError("an element of a Redis list of counts is not an unsigned integer");
    }
    append(into_, charge_, *count);
}

// ---- LeadingValuesFold -------------------------------------------------------------------------

LeadingValuesFold::LeadingValuesFold(std::vector<Reply>& into, std::size_t count, util::MemoryCharge& charge)
    : ArrayFold("a list", charge), into_(into), count_(count)
{}

// Room for the values kept, once: they are few (a hash's fields asked by name).
void LeadingValuesFold::begin(std::size_t elements)
{
    const std::size_t capacity = into_.capacity();
    into_.reserve(reserved(std::min(elements, count_)));
    charge_.add((into_.capacity() - capacity) * sizeof(Reply));
}

void LeadingValuesFold::element(const Element& element)
{
    if (element.at.index >= count_) {
        return;
    }
    Reply& value = append(into_, charge_);
    value.kind = element.kind;
    value.text.assign(element.text);
    value.integer = element.number;
    charge_.add(text_heap_bytes(value.text));
}

// ---- IntegerFold -------------------------------------------------------------------------------

void IntegerFold::text(ReplyPlace at, Reply::Kind kind, std::string_view)
{
    if (at.depth == 0) {
        root_ = kind;
    }
}

void IntegerFold::integer(ReplyPlace at, long long value)
{
    if (at.depth == 0) {
        root_ = Reply::Kind::Integer;
        integer_ = value;
    }
}

void IntegerFold::nil(ReplyPlace at)
{
    if (at.depth == 0) {
        root_ = Reply::Kind::Nil;
    }
}

void IntegerFold::array(ReplyPlace, std::size_t)
{
    refuse_shape("an integer", Reply::Kind::Array);  // its elements are not read
}

void IntegerFold::finish()
{
    if (root_ != Reply::Kind::Integer) {
        refuse_shape("an integer", root_.value_or(Reply::Kind::Nil));
    }
    if (integer_ < 0) {
        throw StoreError("Redis answered the negative integer " + std::to_string(integer_)
                         + " where a count was expected");
    }
    value_ = static_cast<std::uint64_t>(integer_);
}

}  // namespace quillmarsh::redis
