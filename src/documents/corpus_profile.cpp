#include "documents/corpus_profile.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/text_hash.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corpus_profile {

namespace {

using json_reader::Kind;
using json_reader::Value;

constexpr std::array<std::string_view, 8> kDocumentKinds = {
    "technical",     "legal_text", "legal_consolidated", "legal_amendment",
    "business_rule", "policy",     "scanned_ocr",        "unknown"};
constexpr std::array<std::string_view, 5> kReferenceDensities = {"none", "low", "medium", "high",
                                                                 "unknown"};
constexpr std::array<std::string_view, 7> kTemporalModels = {
    "static", "versioned", "amended", "consolidated", "repealed", "effective_date", "unknown"};
constexpr std::array<std::string_view, 6> kSplitterProfiles = {
    "technical_structure", "legal_article", "legal_consolidated",
    "legal_amendment",     "business_rule", "fallback_recursive"};

// Whether `text` is a number as JSON writes one: "-"? int ("." digits)? ([eE] [+-]? digits)?
bool isJsonNumber(std::string_view text) noexcept {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i >= text.size() || !ascii::isDigit(text[i])) {
        return false;
    }
    if (text[i] == '0') {
        ++i;
    } else {
        while (i < text.size() && ascii::isDigit(text[i])) {
            ++i;
        }
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i >= text.size() || !ascii::isDigit(text[i])) {
            return false;
        }
        while (i < text.size() && ascii::isDigit(text[i])) {
            ++i;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (i >= text.size() || !ascii::isDigit(text[i])) {
            return false;
        }
        while (i < text.size() && ascii::isDigit(text[i])) {
            ++i;
        }
    }
    return i == text.size();
}

// The exact value of a JSON number lexeme that must be a whole number no larger than `max`:
// 512.0 and 5.12e2 are 512. Computed on the decimal digits, so no rounding through a double can
// make 4294967295.5 look whole. InvalidNumber for a fraction, Overflow outside [0, max].
std::uint64_t integralValue(std::string_view lexeme, std::uint64_t max) {
    std::size_t i = 0;
    const bool negative = !lexeme.empty() && lexeme[0] == '-';
    if (negative) {
        ++i;
    }
    std::string digits;
    long long exponent = 0;
    for (; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
        digits += lexeme[i];
    }
    if (i < lexeme.size() && lexeme[i] == '.') {
        for (++i; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
            digits += lexeme[i];
            --exponent;
        }
    }
    if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
        ++i;
        const bool negative_exponent = i < lexeme.size() && lexeme[i] == '-';
        if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) {
            ++i;
        }
        long long written = 0;
        // Saturating: any exponent this large puts the value far outside every field's range.
        for (; i < lexeme.size() && ascii::isDigit(lexeme[i]); ++i) {
            if (written < 1'000'000'000) {
                written = written * 10 + (lexeme[i] - '0');
            }
        }
        exponent += negative_exponent ? -written : written;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return 0;
    }
    digits.erase(0, first);
    if (exponent < 0) {
        const std::size_t dropped = static_cast<std::size_t>(-exponent);
        if (dropped >= digits.size() ||
            digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos) {
            raise(Error::InvalidNumber, "not a whole number: " + std::string(lexeme));
        }
        digits.resize(digits.size() - dropped);
        exponent = 0;
    }
    if (negative) {
        raise(Error::Overflow, "negative: " + std::string(lexeme));
    }
    if (static_cast<long long>(digits.size()) + exponent > 20) {
        raise(Error::Overflow, "out of range: " + std::string(lexeme));
    }
    digits.append(static_cast<std::size_t>(exponent), '0');
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > max) {
        raise(Error::Overflow, "out of range: " + std::string(lexeme));
    }
    return value;
}

// A number, or a string holding one.
std::string_view numberLexeme(const Value& value) {
    if (value.kind == Kind::number) {
        return value.text;
    }
    if (value.kind == Kind::string) {
        if (!isJsonNumber(value.text)) {
            raise(Error::InvalidNumber, "not a number: " + value.text);
        }
        return value.text;
    }
    raise(Error::UnexpectedToken, "expected a number");
}

std::uint64_t integerField(const Value& value, std::uint64_t max) {
    return integralValue(numberLexeme(value), max);
}

// A float from a number or a string holding one; a string may also hold "nan" or "inf", which the
// confidence rule then refuses. A value beyond the float range reads as an infinity and one below
// it as zero, as a float parse would give them.
float confidenceField(const Value& value) {
    if (value.kind != Kind::number && value.kind != Kind::string) {
        raise(Error::UnexpectedToken, "expected a number");
    }
    const std::string& text = value.text;
    float result = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (end != text.data() + text.size() || text.empty() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone when out of range; strtof says which way it went. The
        // text is already known to be a number, so strtof's looser grammar reads nothing else.
        result = std::strtof(text.c_str(), nullptr);
    }
    return result;
}

template <typename Enum, std::size_t N>
Enum enumField(const Value& value, const std::array<std::string_view, N>& names) {
    if (value.kind != Kind::string && value.kind != Kind::number) {
        raise(Error::UnexpectedToken, "expected an enumeration member");
    }
    if (value.kind == Kind::string) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == value.text) {
                return static_cast<Enum>(i);
            }
        }
    }
    // Otherwise the member's number: any other number (a fraction, a negative one) names no member.
    if (isJsonNumber(value.text)) {
        try {
            return static_cast<Enum>(integralValue(value.text, N - 1));
        } catch (const Failure&) {
        }
    }
    raise(Error::InvalidEnumTag, "no member " + value.text);
}

std::vector<std::string> stringList(const Value& value) {
    if (value.kind != Kind::array) {
        raise(Error::UnexpectedToken, "expected an array of strings");
    }
    std::vector<std::string> list;
    list.reserve(value.items.size());
    for (const Value& item : value.items) {
        list.push_back(stringValue(item));
    }
    return list;
}

template <typename Enum, std::size_t N>
std::string_view enumName(Enum value, const std::array<std::string_view, N>& names) noexcept {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : std::string_view("unknown");
}

} // namespace

std::string_view name(DocumentKind value) noexcept {
    return enumName(value, kDocumentKinds);
}
std::string_view name(ReferenceDensity value) noexcept {
    return enumName(value, kReferenceDensities);
}
std::string_view name(TemporalModel value) noexcept {
    return enumName(value, kTemporalModels);
}
std::string_view name(SplitterProfile value) noexcept {
    return enumName(value, kSplitterProfiles);
}

void refuseRepeatedKeys(const Value& value) {
    if (value.kind != Kind::object) {
        raise(Error::UnexpectedToken, "expected an object");
    }
    // A model reply of a few MiB may hold a hundred thousand keys: each is looked up once.
    std::unordered_set<std::string_view, text_hash::Hash> seen;
    seen.reserve(value.members.size());
    for (const auto& member : value.members) {
        if (!seen.insert(member.first).second) {
            raise(Error::DuplicateField, member.first);
        }
    }
}

const std::string& stringValue(const Value& value) {
    if (value.kind != Kind::string) {
        raise(Error::UnexpectedToken, "expected a string");
    }
    return value.text;
}

DocumentProfile parseJson(std::string_view text) {
    json_reader::ParseOptions options;
    // Repeated keys are judged at the profile's own level only, so that a skipped value may hold
    // whatever it likes.
    options.allow_duplicate_members = true;
    const Value root = json_reader::parse(text, options);
    refuseRepeatedKeys(root);

    DocumentProfile profile;
    bool have_kind = false;
    bool have_splitter = false;
    for (const auto& [key, value] : root.members) {
        if (key == "document_kind") {
            profile.document_kind = enumField<DocumentKind>(value, kDocumentKinds);
            have_kind = true;
        } else if (key == "language") {
            profile.language = stringValue(value);
        } else if (key == "jurisdiction") {
            profile.jurisdiction = stringValue(value);
        } else if (key == "authority") {
            if (value.isNull()) {
                profile.authority.reset();
            } else {
                profile.authority = stringValue(value);
            }
        } else if (key == "structure_markers") {
            profile.structure_markers = stringList(value);
        } else if (key == "reference_density") {
            profile.reference_density = enumField<ReferenceDensity>(value, kReferenceDensities);
        } else if (key == "temporal_model") {
            profile.temporal_model = enumField<TemporalModel>(value, kTemporalModels);
        } else if (key == "recommended_splitter") {
            profile.recommended_splitter = enumField<SplitterProfile>(value, kSplitterProfiles);
            have_splitter = true;
        } else if (key == "target_tokens") {
            profile.target_tokens = static_cast<std::uint32_t>(
                integerField(value, std::numeric_limits<std::uint32_t>::max()));
        } else if (key == "max_chars") {
            profile.max_chars = integerField(value, std::numeric_limits<std::size_t>::max());
        } else if (key == "risks") {
            profile.risks = stringList(value);
        } else if (key == "confidence") {
            profile.confidence = confidenceField(value);
        }
    }
    if (!have_kind) {
        raise(Error::MissingField, "document_kind");
    }
    if (!have_splitter) {
        raise(Error::MissingField, "recommended_splitter");
    }
    validate(profile);
    return profile;
}

void validate(const DocumentProfile& profile) {
    // Written so that NaN, which fails every comparison, fails the rule too.
    if (!(profile.confidence >= 0.0F && profile.confidence <= 1.0F)) {
        raise(Error::InvalidConfidence);
    }
    if (profile.target_tokens == 0 || profile.max_chars < 128) {
        raise(Error::InvalidChunkBudget);
    }
    if (profile.document_kind != DocumentKind::unknown && profile.structure_markers.empty()) {
        raise(Error::MissingStructureMarkers);
    }
}

} // namespace corpus_profile
