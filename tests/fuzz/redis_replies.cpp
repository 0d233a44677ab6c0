// Bytes from Redis: through hiredis's reader into every fold the queries read replies with.
// Feeding the bytes whole or one at a time must give the same replies, and each fold must either
// refuse with a StoreError or agree with a reading of its own over the whole reply.

#include "fuzz_input.hpp"  // QM_FUZZ_CHECK

#include "quillmarsh/redis/classification_values.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "reply_folds.hpp"
#include "reply_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quillmarsh::redis;
using quillmarsh::util::CountsByText;
using quillmarsh::util::CountsList;
using quillmarsh::util::MemoryCharge;

// Declared ahead because the two comparisons call each other: a reply compares its element list,
// and the list compares its replies, down to the leaves of the tree.
bool operator_equal(const Reply& a, const Reply& b);

bool elements_equal(const std::vector<Reply>& a, const std::vector<Reply>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!operator_equal(a[i], b[i]))
            return false;
    }
    return true;
}

bool operator_equal(const Reply& a, const Reply& b)
{
    return a.kind == b.kind && a.text == b.text && a.integer == b.integer && elements_equal(a.elements, b.elements);
}

// A fold's view of one reply: what it made, or that it refused (and whether at an element, part
// way, which leaves the reader unusable).
template <typename Result>
struct Folded {
    std::optional<Result> result;
    bool refused_part_way = false;
};

// Folds each reply in `bytes` with a fresh fold from `make`, fed in chunks of `chunk` bytes, until
// the bytes end or a fold refuses part way.
template <typename Result, typename Make>
std::vector<Folded<Result>> fold_all(std::string_view bytes, std::size_t chunk, Make make)
{
    std::vector<Folded<Result>> replies;
    ReplyReader reader;
    auto fold = make();
    try {
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
            const auto piece = bytes.substr(offset, chunk);
            reader.feed(piece.data(), piece.size());
            while (auto end = reader.next(fold->fold())) {
                Folded<Result> folded;
                // An error reply fails the command with the store's own text, which may be empty.
                try {
                    if (!end->error) {
                        fold->fold().finish();
                        folded.result = fold->result();
                    }
                } catch (const StoreError& error) {
                    QM_FUZZ_CHECK(error.what()[0] != '\0');
                }
                replies.push_back(std::move(folded));
                fold = make();
            }
        }
    } catch (const StoreError& error) {
        QM_FUZZ_CHECK(error.what()[0] != '\0');
        replies.push_back(Folded<Result>{std::nullopt, true});
    }
    return replies;
}

// Each fold with its container, made fresh for every reply.
template <typename Fold, typename Container>
struct Holder {
    MemoryCharge charge;
    Container into;
    Fold made;
    template <typename... Args>
    explicit Holder(Container start, Args... args) : into(std::move(start)), made(into, args..., charge)
    {}
    ReplyFold& fold() { return made; }
    Container result() { return into; }
};

struct IntegerHolder {
    IntegerFold made;
    ReplyFold& fold() { return made; }
    std::uint64_t result() { return made.value(); }
};

// The replies as trees; an error reply as a Reply of kind Error.
std::vector<Folded<Reply>> trees(std::string_view bytes, std::size_t chunk)
{
    std::vector<Folded<Reply>> replies;
    ReplyReader reader;
    MemoryCharge charge;
    auto tree = std::make_unique<TreeFold>(charge);  // kept by the reply in progress
    try {
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
            const auto piece = bytes.substr(offset, chunk);
            reader.feed(piece.data(), piece.size());
            while (auto end = reader.next(*tree)) {
                Reply reply = end->error ? Reply{Reply::Kind::Error, *end->error, 0, {}} : tree->take();
                replies.push_back(Folded<Reply>{std::move(reply), false});
                tree = std::make_unique<TreeFold>(charge);
            }
        }
    } catch (const StoreError& error) {
        QM_FUZZ_CHECK(error.what()[0] != '\0');
        replies.push_back(Folded<Reply>{std::nullopt, true});
    }
    return replies;
}

bool is_text(const Reply& reply) { return reply.kind == Reply::Kind::String || reply.kind == Reply::Kind::Status; }

bool is_utf8_text(const Reply& reply)
{
    if (!is_text(reply))
        return false;
    // A strict reading of its own: no overlong forms, no surrogates, nothing past U+10FFFF.
    const std::string& s = reply.text;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            point = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            point = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + length > s.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3f);
        }
        if ((length == 3 && point < 0x800) || (length == 4 && (point < 0x10000 || point > 0x10ffff))
            || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Digits, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> reference_count(const std::string& text, bool plus_allowed)
{
    // With the plus allowed, "+7" reads as 7, while "+" alone is refused as empty and "++7" fails
    // on its second sign.
    std::string_view digits = text;
    if (plus_allowed && digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    qm_fuzz::WideUnsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the wide value from overflowing on long input, and still
        // lets through any number of leading zeros. 18446744073709551615 is accepted;
        // 18446744073709551616 is refused at its last digit.
        if (value > UINT64_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::vector<std::string>> reference_texts(const Reply& reply)
{
    if (reply.kind != Reply::Kind::Array)
        return std::nullopt;
    std::vector<std::string> texts;
    for (const Reply& element : reply.elements) {
        if (!is_utf8_text(element))
            return std::nullopt;
        texts.push_back(element.text);
    }
    return texts;
}

std::optional<CountsList> reference_pairs(const Reply& reply)
{
    if (reply.kind != Reply::Kind::Array || reply.elements.size() % 2 != 0)
        return std::nullopt;
    CountsList pairs;
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
        const Reply& member = reply.elements[i];
        const Reply& score = reply.elements[i + 1];
        const auto count = is_text(score) ? reference_count(score.text, false) : std::nullopt;
        if (!is_utf8_text(member) || !count)
            return std::nullopt;
        pairs.emplace_back(member.text, *count);
    }
    return pairs;
}

std::optional<std::vector<std::uint64_t>> reference_counts(const Reply& reply)
{
    if (reply.kind != Reply::Kind::Array)
        return std::nullopt;
    std::vector<std::uint64_t> counts;
    for (const Reply& element : reply.elements) {
        std::optional<std::uint64_t> count;
        if (element.kind == Reply::Kind::Integer && element.integer >= 0)
            count = static_cast<std::uint64_t>(element.integer);
        else if (is_text(element))
            count = reference_count(element.text, false);
        if (!count)
            return std::nullopt;
        counts.push_back(*count);
    }
    return counts;
}

// Every fold agrees with the reading of its own over the tree of the same reply; a reply the
// reader refused is refused by every fold.
template <typename Result, typename Reference, typename Agree>
void check_fold(const std::vector<Folded<Reply>>& replies, const std::vector<Folded<Result>>& folded,
                Reference reference, Agree agree)
{
    // A fold may refuse part way a reply the bytes end in the middle of, which the trees never saw.
    QM_FUZZ_CHECK(folded.size() <= replies.size()
                  || (folded.size() == replies.size() + 1 && folded.back().refused_part_way));
    for (std::size_t i = 0; i < folded.size(); ++i) {
        if (i == replies.size())
            return;
        if (!replies[i].result) {
            QM_FUZZ_CHECK(folded[i].refused_part_way);
            return;
        }
        const auto expected = reference(*replies[i].result);
        QM_FUZZ_CHECK(expected.has_value() == folded[i].result.has_value());
        if (expected)
            QM_FUZZ_CHECK(agree(*expected, *folded[i].result));
        if (folded[i].refused_part_way)
            return;
    }
    // A fold stops only where it refused part way; otherwise it saw every reply the tree saw.
    QM_FUZZ_CHECK(folded.size() == replies.size() || (!folded.empty() && folded.back().refused_part_way));
}

template <typename Result>
std::optional<Result> unless_error(const Reply& reply, std::optional<Result> result)
{
    return reply.kind == Reply::Kind::Error ? std::nullopt : result;
}

void check_every_fold(const std::vector<Folded<Reply>>& replies, std::string_view bytes, std::size_t chunk)
{
    using Texts = std::vector<std::string>;
    check_fold(
        replies, fold_all<Texts>(bytes, chunk, [] { return std::make_unique<Holder<TextsFold, Texts>>(Texts{}); }),
        [](const Reply& r) { return unless_error(r, reference_texts(r)); },
        [](const Texts& a, const Texts& b) { return a == b; });
    check_fold(
        replies,
        fold_all<CountsByText>(bytes, chunk,
                               [] { return std::make_unique<Holder<CountsByTextFold, CountsByText>>(CountsByText{}); }),
        [](const Reply& r) -> std::optional<CountsByText> {
            auto pairs = unless_error(r, reference_pairs(r));
            if (!pairs)
                return std::nullopt;
            CountsByText first;
            for (auto& [member, count] : *pairs)
                first.emplace(member, count);
            return first;
        },
        [](const CountsByText& a, const CountsByText& b) { return a == b; });
    check_fold(
        replies,
        fold_all<CountsByText>(
            bytes, chunk,
            [] {
                return std::make_unique<Holder<AddedCountsFold, CountsByText>>(CountsByText{{"held", 1}});
            }),
        [](const Reply& r) -> std::optional<CountsByText> {
            auto pairs = unless_error(r, reference_pairs(r));
            if (!pairs)
                return std::nullopt;
            CountsByText sum{{"held", 1}};
            for (auto& [member, count] : *pairs)
                sum[member] += count;
            return sum;
        },
        [](const CountsByText& a, const CountsByText& b) { return a == b; });
    check_fold(
        replies,
        fold_all<CountsList>(bytes, chunk,
                             [] { return std::make_unique<Holder<CountsListFold, CountsList>>(CountsList{}); }),
        [](const Reply& r) { return unless_error(r, reference_pairs(r)); },
        [](const CountsList& a, const CountsList& b) { return a == b; });
    using Counts = std::vector<std::uint64_t>;
    check_fold(
        replies, fold_all<Counts>(bytes, chunk, [] { return std::make_unique<Holder<CountsFold, Counts>>(Counts{}); }),
        [](const Reply& r) { return unless_error(r, reference_counts(r)); },
        [](const Counts& a, const Counts& b) { return a == b; });
    check_fold(
        replies, fold_all<std::uint64_t>(bytes, chunk, [] { return std::make_unique<IntegerHolder>(); }),
        [](const Reply& r) -> std::optional<std::uint64_t> {
            if (r.kind != Reply::Kind::Integer || r.integer < 0)
                return std::nullopt;
            return static_cast<std::uint64_t>(r.integer);
        },
        [](std::uint64_t a, std::uint64_t b) { return a == b; });
    // The classification read: the first five values of any array, as they came, added as counts.
    using Values = std::vector<Reply>;
    check_fold(
        replies,
        fold_all<Values>(bytes, chunk,
                         [] { return std::make_unique<Holder<LeadingValuesFold, Values>>(Values{}, std::size_t{5}); }),
        [](const Reply& r) -> std::optional<Values> {
            if (r.kind != Reply::Kind::Array)
                return std::nullopt;
            Values first;
            for (std::size_t i = 0; i < r.elements.size() && i < 5; ++i)
                first.push_back(Reply{r.elements[i].kind, r.elements[i].text, r.elements[i].integer, {}});
            return first;
        },
        [](const Values& expected, const Values& values) {
            if (!elements_equal(expected, values))
                return false;
            ClassMap tally;
            add_classification_values(tally, values);
            if (tally.counts.size() != classification_field_order.size())
                return false;
            for (std::size_t i = 0; i < classification_field_order.size(); ++i) {
                std::uint64_t count = 0;
                if (i < values.size() && is_text(values[i]))
                    count = reference_count(values[i].text, true).value_or(0);
                if (tally.counts.at(classification_field_order[i]) != count)
                    return false;
            }
            return tally.stringify_keys().size() == classification_field_order.size();
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto whole = trees(bytes, bytes.size() + 1);
    const auto bytewise = trees(bytes, 1);
    QM_FUZZ_CHECK(whole.size() == bytewise.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        QM_FUZZ_CHECK(whole[i].result.has_value() == bytewise[i].result.has_value());
        if (whole[i].result)
            QM_FUZZ_CHECK(operator_equal(*whole[i].result, *bytewise[i].result));
    }
    check_every_fold(whole, bytes, bytes.size() + 1);
    check_every_fold(whole, bytes, 1);
    return 0;
}
