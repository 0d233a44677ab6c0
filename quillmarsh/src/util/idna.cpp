#include "idna.hpp"

#include <unicode/uidna.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace quillmarsh::util::whatwg {
namespace {

struct UidnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaHandle = std::unique_ptr<UIDNA, UidnaCloser>;

// The standard's options: nontransitional, CheckBidi and CheckJoiners on; UseSTD3ASCIIRules off
// (the host parser refuses forbidden code points itself). ICU's instances are immutable and safe
// to share between threads, so one serves the process.
const UIDNA* uts46()
{
    static const UidnaHandle instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UidnaHandle idna(
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
        return U_SUCCESS(status) ? std::move(idna) : nullptr;
    }();
    return instance.get();
}

// ICU always checks hyphens and DNS lengths; the standard turns CheckHyphens and VerifyDnsLength
// off, so those findings are not errors here.
constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
                                         | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN
                                         | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The first finding, in words; more than one may apply.
const char* describe_errors(std::uint32_t errors)
{
    if ((errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) != 0)
        return "the host has an \"xn--\" label that is no valid punycode of a valid label";
    if ((errors & UIDNA_ERROR_BIDI) != 0)
        return "the host mixes right-to-left and left-to-right text in a way the bidi rule forbids";
    if ((errors & UIDNA_ERROR_CONTEXTJ) != 0)
        return "the host has a zero-width joiner or non-joiner where none may stand";
    if ((errors & UIDNA_ERROR_LEADING_COMBINING_MARK) != 0)
        return "a label of the host begins with a combining mark";
    return "the host holds a character no domain name may hold";
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, std::string& why)
{
    const UIDNA* idna = uts46();
    if (idna == nullptr) {
        why = "the IDNA tables of ICU cannot be loaded";
        return std::nullopt;
    }
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
        why = "the host is too long";
        return std::nullopt;
    }
    // Mapping can lengthen the text (a ligature becomes letters); ICU says how much on overflow.
    std::string ascii(domain.size() + 64, '\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), ascii.data(),
                                   static_cast<std::int32_t>(ascii.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > static_cast<std::int32_t>(ascii.size())) {
            ascii.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) {
            why = std::string("IDNA processing failed: ") + u_errorName(status);
            return std::nullopt;
        }
        if (const std::uint32_t errors = info.errors & ~ignored_errors; errors != 0) {
            why = describe_errors(errors);
            return std::nullopt;
        }
        ascii.resize(static_cast<std::size_t>(length));
        break;
    }
    if (ascii.empty()) {
        why = "the host is empty once mapped (it held only characters that map to nothing)";
        return std::nullopt;
    }
    return ascii;
}

}  // namespace quillmarsh::util::whatwg
