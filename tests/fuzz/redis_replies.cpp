// Bytes from Redis: through hiredis's reader into our Reply tree, then through every conversion
// the queries ask for. Feeding the bytes whole or one at a time must give the same replies, and
// each conversion must either refuse with a StoreError or agree with a reading of its own.

#include "fuzz_input.hpp"  // QM_FUZZ_CHECK

#include "quillmarsh/redis/classification_values.hpp"
#include "quillmarsh/redis/store_error.hpp"
#include "reply_conversions.hpp"
#include "reply_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quillmarsh::redis;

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

// The replies the bytes hold, and whether the reader refused them after those.
struct Reading {
    std::vector<Reply> replies;
    bool refused = false;
};

// Replies are stored as soon as they are complete, so those read before a refusal are kept. The
// chunk size must not be zero, or the offset would never advance.
Reading read_in_chunks(std::string_view bytes, std::size_t chunk)
{
    Reading reading;
    ReplyReader reader;
    try {
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
            const auto piece = bytes.substr(offset, chunk);
            reader.feed(piece.data(), piece.size());
            // The reader is drained after each feed, because one piece may complete several
            // replies or none.
            while (auto reply = reader.next())
                reading.replies.push_back(std::move(*reply));
        }
    } catch (const StoreError&) {
        reading.refused = true;
    }
    return reading;
}

bool is_text(const Reply& reply) { return reply.kind == Reply::Kind::String || reply.kind == Reply::Kind::Status; }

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

// Runs a conversion and tells whether it threw a StoreError, which must carry a non-empty text.
// Any other exception passes through and ends the run as a finding.
template <typename Convert>
bool refused(Convert&& convert)
{
    try {
        convert();
        return false;
    } catch (const StoreError& error) {
        QM_FUZZ_CHECK(error.what()[0] != '\0');
        return true;
    }
}

// A refusal is accepted here without asking whether it was needed; only a conversion that succeeds
// is held to the reply's contents.
void check_texts(const Reply& reply)
{
    std::vector<std::string> texts;
    if (refused([&] { texts = to_texts(reply); }))
        return;
    QM_FUZZ_CHECK(reply.kind == Reply::Kind::Array && texts.size() == reply.elements.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        QM_FUZZ_CHECK(is_text(reply.elements[i]) && texts[i] == reply.elements[i].text);
    }
}

void check_counts_by_text(const Reply& reply)
{
    CountsByText counts;
    if (refused([&] { counts = to_counts_by_text(reply); }))
        return;
    QM_FUZZ_CHECK(reply.kind == Reply::Kind::Array && reply.elements.size() % 2 == 0);
    // Repeated members share one key, so the map may be smaller than the number of pairs: a, 1, a,
    // 2 has two pairs but one entry.
    QM_FUZZ_CHECK(counts.size() <= reply.elements.size() / 2);
    for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
        const auto found = counts.find(reply.elements[i].text);
        QM_FUZZ_CHECK(found != counts.end());
        const auto expected = reference_count(reply.elements[i + 1].text, false);
        QM_FUZZ_CHECK(is_text(reply.elements[i + 1]) && expected);
    }
}

// Adding into a map takes exactly the replies the map form takes, and sums each member's scores
// onto what the map held.
void check_added_counts(const Reply& reply)
{
    // The map starts with an entry so that adding can be told from overwriting: a reply of "held",
    // "4" must leave 5, not 4.
    CountsByText counts{{"held", 1}};
    const bool add_refused = refused([&] { add_counts_by_text(reply, counts); });
    QM_FUZZ_CHECK(add_refused == refused([&] { to_counts_by_text(reply); }));
    if (add_refused)
        return;
    CountsByText expected{{"held", 1}};
    // Reading the element after each member and dereferencing its count rely on
    // check_counts_by_text having run first on this reply: it has shown that the element count is
    // even and that every score parses.
    for (std::size_t i = 0; i < reply.elements.size(); i += 2)
        expected[reply.elements[i].text] += *reference_count(reply.elements[i + 1].text, false);
    QM_FUZZ_CHECK(counts == expected);
}

// The list form takes exactly the replies the map form takes, and keeps every pair in order.
void check_counts_list(const Reply& reply)
{
    CountsList counts;
    const bool list_refused = refused([&] { counts = to_counts_list(reply); });
    QM_FUZZ_CHECK(list_refused == refused([&] { to_counts_by_text(reply); }));
    if (list_refused)
        return;
    QM_FUZZ_CHECK(counts.size() == reply.elements.size() / 2);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        QM_FUZZ_CHECK(counts[i].first == reply.elements[2 * i].text);
        // The right side is an optional, and an empty one equals no number, so a score the
        // reference cannot read fails the check too.
        QM_FUZZ_CHECK(counts[i].second == reference_count(reply.elements[2 * i + 1].text, false));
    }
}

// Elements may mix integers and digit strings, and each is checked by its own kind.
void check_counts(const Reply& reply)
{
    std::vector<std::uint64_t> counts;
    if (refused([&] { counts = to_counts(reply); }))
        return;
    QM_FUZZ_CHECK(reply.kind == Reply::Kind::Array && counts.size() == reply.elements.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const Reply& element = reply.elements[i];
        if (element.kind == Reply::Kind::Integer) {
            // The sign is tested before the cast, since -1 would otherwise match a count of 2^64 -
            // 1.
            QM_FUZZ_CHECK(element.integer >= 0 && counts[i] == static_cast<std::uint64_t>(element.integer));
        } else {
            QM_FUZZ_CHECK(is_text(element) && reference_count(element.text, false) == counts[i]);
        }
    }
}

void check_integer(const Reply& reply)
{
    std::uint64_t value = 0;
    if (refused([&] { value = to_integer(reply); }))
        return;
    QM_FUZZ_CHECK(reply.kind == Reply::Kind::Integer && reply.integer >= 0);
    QM_FUZZ_CHECK(value == static_cast<std::uint64_t>(reply.integer));
}

// The classification read takes any array as raw values and never fails.
void check_classification(const Reply& reply)
{
    std::vector<Reply> values;
    if (refused([&] { values = to_raw_list(reply); })) {
        // Not being an array is the only ground for refusal, so an array of any contents, nested
        // or empty, must be taken.
        QM_FUZZ_CHECK(reply.kind != Reply::Kind::Array);
        return;
    }
    QM_FUZZ_CHECK(elements_equal(values, reply.elements));
    ClassMap tally;
    add_classification_values(tally, values);
    // Every field gets an entry even when the reply is shorter than the field list or empty.
    QM_FUZZ_CHECK(tally.counts.size() == classification_field_order.size());
    for (std::size_t i = 0; i < classification_field_order.size(); ++i) {
        std::uint64_t expected = 0;
        // Values are matched to fields by position. A missing, non-text or unreadable value counts
        // as 0 and values past the last field are ignored: "+12", "x" in an array of two gives 12
        // for the first field and 0 for all others.
        if (i < values.size() && is_text(values[i]))
            expected = reference_count(values[i].text, true).value_or(0);
        QM_FUZZ_CHECK(tally.counts.at(classification_field_order[i]) == expected);
    }
    QM_FUZZ_CHECK(tally.stringify_keys().size() == classification_field_order.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A chunk one larger than the input delivers it in a single feed, and stays above zero when
    // the input is empty.
    const Reading whole = read_in_chunks(bytes, bytes.size() + 1);
    const Reading bytewise = read_in_chunks(bytes, 1);
    // Both readings must agree on the refusal and on the replies before it, so where the bytes are
    // split cannot change the result.
    QM_FUZZ_CHECK(whole.refused == bytewise.refused);
    QM_FUZZ_CHECK(elements_equal(whole.replies, bytewise.replies));
    // Replies completed before a refusal are checked too. check_counts_by_text has to stay ahead
    // of check_added_counts, which builds on what it established.
    for (const Reply& reply : whole.replies) {
        check_texts(reply);
        check_counts_by_text(reply);
        check_counts_list(reply);
        check_added_counts(reply);
        check_counts(reply);
        check_integer(reply);
        check_classification(reply);
    }
    return 0;
}
