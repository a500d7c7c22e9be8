#include "platform/unicode/text.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "platform/util/text.h"

namespace platform::unicode {
namespace {

bool all_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

icu::UnicodeString from_utf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

// Creating a break iterator loads rule data; each thread keeps one.
icu::BreakIterator* character_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::string_view utf8) {
    std::vector<std::size_t> bounds;
    bounds.reserve(utf8.size() + 1);
    bounds.push_back(0);
    if (utf8.empty()) {
        return bounds;
    }
    if (all_ascii(utf8)) {
        // In ASCII only CR LF joins two characters into one cluster.
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
                ++i;
            }
            bounds.push_back(i + 1);
        }
        return bounds;
    }
    icu::BreakIterator* iterator = character_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (iterator == nullptr || U_FAILURE(status)) {
        utext_close(text);
        // Without segmentation data every scalar value stands alone.
        std::size_t pos = 0;
        while (pos < utf8.size()) {
            decode_next(utf8, pos);
            bounds.push_back(pos);
        }
        return bounds;
    }
    iterator->setText(text, status);
    for (int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next()) {
        bounds.push_back(static_cast<std::size_t>(next));
    }
    utext_close(text);
    if (bounds.back() != utf8.size()) {
        bounds.push_back(utf8.size());
    }
    return bounds;
}

std::string to_nfc(std::string_view utf8) {
    if (all_ascii(utf8)) {
        return std::string(utf8);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    icu::UnicodeString normalized = nfc->normalize(from_utf8(utf8), status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string fold_case(std::string_view utf8) {
    if (all_ascii(utf8)) {
        return platform::util::ascii_lower(utf8);
    }
    icu::UnicodeString text = from_utf8(utf8);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    text.toUTF8String(out);
    return out;
}

char32_t decode_next(std::string_view utf8, std::size_t& pos) {
    const std::size_t length = platform::util::utf8_sequence_length(utf8, pos);
    if (length == 0) {
        ++pos;
        return 0xFFFD;
    }
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<unsigned char>(utf8[pos]) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(utf8[pos + i]) & 0x3F);
    }
    pos += length;
    return value;
}

char32_t decode_before(std::string_view utf8, std::size_t end) {
    if (end == 0) {
        return 0xFFFD;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t pos = start;
    const char32_t value = decode_next(utf8, pos);
    return pos == end ? value : 0xFFFD;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) {
        decode_next(utf8, pos);
    }
    return count;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z';
    }
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    const int8_t category = u_charType(static_cast<UChar32>(c));
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t start = 0;
    while (start < utf8.size()) {
        std::size_t pos = start;
        if (!is_white_space(decode_next(utf8, pos))) {
            break;
        }
        start = pos;
    }
    std::size_t end = utf8.size();
    while (end > start) {
        std::size_t before = end - 1;
        while (before > start && (static_cast<unsigned char>(utf8[before]) & 0xC0) == 0x80) {
            --before;
        }
        std::size_t pos = before;
        const char32_t c = decode_next(utf8, pos);
        if (pos != end || !is_white_space(c)) {
            break;
        }
        end = before;
    }
    return utf8.substr(start, end - start);
}

}  // namespace platform::unicode
