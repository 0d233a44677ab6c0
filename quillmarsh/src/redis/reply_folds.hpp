#pragma once
// The shapes the queries read replies as, each a fold that takes the elements as they are parsed
// into its caller's container and charges that container's growth to the caller's MemoryCharge.
// A reply of another shape is refused with StoreError: an element at once, as it arrives (the rest
// of the reply is never read), the reply itself by finish().
//
// An array's header declares its length before any element arrives, and each fold knows the least
// its container must grow by for that many elements: when the call's cap cannot hold that on top
// of what the call holds, the call fails at the header (MemoryExhausted, as for any charge past
// the cap) instead of reading toward the cap for as long as the peer takes to send it.

#include "quillmarsh/redis/reply.hpp"
#include "quillmarsh/util/counts_by_text.hpp"
#include "quillmarsh/util/memory_charge.hpp"
#include "reply_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::redis {

// Whatever the reply is, kept whole: for small replies looked at as they came (PING, AUTH).
class TreeFold final : public ReplyFold {
public:
    explicit TreeFold(util::MemoryCharge& charge) : charge_(charge) {}
    Reply take() { return std::move(root_); }

    void text(ReplyPlace at, Reply::Kind kind, std::string_view text) override;
    void integer(ReplyPlace at, long long value) override;
    void nil(ReplyPlace at) override;
    void array(ReplyPlace at, std::size_t elements) override;

    // Every element becomes a node, whatever it is.
    static constexpr std::size_t least_element_bytes = sizeof(Reply);

private:
    Reply& place(ReplyPlace at, Reply::Kind kind);

    util::MemoryCharge& charge_;
    Reply root_;
    std::vector<Reply*> open_;  // the arrays still taking elements, one per depth
};

// Awaited and dropped, whatever it is.
class IgnoreFold final : public ReplyFold {
public:
    void text(ReplyPlace, Reply::Kind, std::string_view) override {}
    void integer(ReplyPlace, long long) override {}
    void nil(ReplyPlace) override {}
    void array(ReplyPlace, std::size_t) override {}
};

// The base of the folds that take an array: the reply must be one; its elements go to element().
class ArrayFold : public ReplyFold {
public:
    void text(ReplyPlace at, Reply::Kind kind, std::string_view text) override;
    void integer(ReplyPlace at, long long value) override;
    void nil(ReplyPlace at) override;
    void array(ReplyPlace at, std::size_t elements) override;
    void finish() override;

protected:
    ArrayFold(std::string_view expected, util::MemoryCharge& charge) : charge_(charge), expected_(expected) {}

    // An element at depth 1: its text, or its integer in `number`.
    struct Element {
        ReplyPlace at;
        Reply::Kind kind;
        std::string_view text;
        long long number = 0;
    };
    // The least the fold's container grows by for a reply of `elements` elements, checked against
    // the call's cap before begin().
    virtual std::size_t least_bytes(std::size_t elements) const = 0;
    virtual void begin(std::size_t elements) { static_cast<void>(elements); }
    virtual void element(const Element& element) = 0;
    // Elements of a nested array; refused unless a fold takes them.
    virtual void nested(ReplyPlace at);

    [[noreturn]] void wrong_shape(Reply::Kind got) const;
    std::string_view expected() const { return expected_; }

    util::MemoryCharge& charge_;

private:
    void root(Reply::Kind kind);

    std::string_view expected_;
    std::optional<Reply::Kind> root_;
};

// An array of UTF-8 texts, in the store's order.
class TextsFold final : public ArrayFold {
public:
    TextsFold(std::vector<std::string>& into, util::MemoryCharge& charge);

    // Each text takes its slot in the list.
    static constexpr std::size_t least_element_bytes = sizeof(std::string);

private:
    std::size_t least_bytes(std::size_t elements) const override { return elements * least_element_bytes; }
    void begin(std::size_t elements) override;
    void element(const Element& element) override;
    std::vector<std::string>& into_;
};

// Member and score pairs (a sorted set read WITHSCORES): each member valid UTF-8, each score
// decimal digits within 64 bits.
class MemberCountsFold : public ArrayFold {
protected:
    explicit MemberCountsFold(util::MemoryCharge& charge);
    void begin(std::size_t elements) override;
    // Each pair in the reply's order, the member moved out of `member`.
    virtual void take(std::string& member, std::uint64_t count) = 0;

private:
    void element(const Element& element) override;
    std::string member_;
};

// The least a map grows by for a reply of `elements` elements: the members of a sorted set are
// distinct, so the reply brings at least its pairs less the entries the map holds already, each an
// entry with a short key.
std::size_t least_map_growth_bytes(std::size_t elements, std::size_t entries_held);

// Into a new map, the first of equal members kept.
class CountsByTextFold final : public MemberCountsFold {
public:
    CountsByTextFold(util::CountsByText& into, util::MemoryCharge& charge) : MemberCountsFold(charge), into_(into) {}

private:
    std::size_t least_bytes(std::size_t elements) const override
    {
        return least_map_growth_bytes(elements, into_.size());
    }
    void begin(std::size_t elements) override;
    void take(std::string& member, std::uint64_t count) override;
    util::CountsByText& into_;
};

// Added onto the counts a map holds already: a sum over several replies.
class AddedCountsFold final : public MemberCountsFold {
public:
    AddedCountsFold(util::CountsByText& into, util::MemoryCharge& charge) : MemberCountsFold(charge), into_(into) {}

private:
    std::size_t least_bytes(std::size_t elements) const override
    {
        return least_map_growth_bytes(elements, into_.size());
    }
    void take(std::string& member, std::uint64_t count) override;
    util::CountsByText& into_;
};

// As a list, in the store's order.
class CountsListFold final : public MemberCountsFold {
public:
    CountsListFold(util::CountsList& into, util::MemoryCharge& charge) : MemberCountsFold(charge), into_(into) {}

    // Each pair takes its slot in the list.
    static constexpr std::size_t least_pair_bytes = sizeof(util::CountsList::value_type);

private:
    std::size_t least_bytes(std::size_t elements) const override { return elements / 2 * least_pair_bytes; }
    void take(std::string& member, std::uint64_t count) override;
    util::CountsList& into_;
};

// An array of integer replies or decimal digit texts.
class CountsFold final : public ArrayFold {
public:
    CountsFold(std::vector<std::uint64_t>& into, util::MemoryCharge& charge);

    static constexpr std::size_t least_element_bytes = sizeof(std::uint64_t);

private:
    std::size_t least_bytes(std::size_t elements) const override { return elements * least_element_bytes; }
    void begin(std::size_t elements) override;
    void element(const Element& element) override;
    std::vector<std::uint64_t>& into_;
};

// The first `count` elements of an array as they are (a nested array without its elements); the
// rest is read and dropped.
class LeadingValuesFold final : public ArrayFold {
public:
    LeadingValuesFold(std::vector<Reply>& into, std::size_t count, util::MemoryCharge& charge);

    // Each element kept becomes a node; the rest costs nothing.
    static constexpr std::size_t least_element_bytes = sizeof(Reply);

private:
    std::size_t least_bytes(std::size_t elements) const override
    {
        return std::min(elements, count_) * least_element_bytes;
    }
    void begin(std::size_t elements) override;
    void element(const Element& element) override;
    void nested(ReplyPlace) override {}
    std::vector<Reply>& into_;
    std::size_t count_;
};

// A non-negative integer reply.
class IntegerFold final : public ReplyFold {
public:
    std::uint64_t value() const { return value_; }

    void text(ReplyPlace at, Reply::Kind kind, std::string_view text) override;
    void integer(ReplyPlace at, long long value) override;
    void nil(ReplyPlace at) override;
    void array(ReplyPlace at, std::size_t elements) override;
    void finish() override;

private:
    std::optional<Reply::Kind> root_;
    long long integer_ = 0;
    std::uint64_t value_ = 0;
};

}  // namespace quillmarsh::redis
