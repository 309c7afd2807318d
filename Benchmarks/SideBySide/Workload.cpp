/*
 * Builds the data that both clients work on: a JSON listing of settings with values and defaults,
 * and texts of an exact size with few, many or no characters that JSON escapes. Each builder
 * starts a new Sequence from the same constant, so its result depends on its arguments alone and
 * not on earlier calls. The listing also carries the answers a correct merge must produce.
 */
#include "Workload.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace SideBySide {

namespace {

// A fixed sequence, so every run and both clients see the same data.
class Sequence {
public:
    // A linear congruential step modulo 2^64. The low bits of such a generator repeat after short
    // periods, so only the top 31 bits are returned.
    std::uint32_t next() {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(m_state >> 33U);
    }
    std::size_t below(std::size_t bound) { return next() % bound; }

private:
    std::uint64_t m_state = 0x2545F4914F6CDD1DULL;
};

constexpr std::array<std::string_view, 8> kSections = {"ui",   "editor", "notifications", "privacy",
                                                       "sync", "search", "accessibility", "experiments"};

// The section repeats every eight settings but the index keeps names distinct: 10 gives
// "notifications.option-10".
std::string settingName(std::size_t index) {
    std::string name(kSections.at(index % kSections.size()));
    name += ".option-";
    name += std::to_string(index);
    return name;
}

// Values as applications store them: flags, numbers, names, times.
std::string settingValue(Sequence& sequence) {
    static constexpr std::array<std::string_view, 10> kWords = {"true",          "false",   "dark",   "light", "en-GB",
                                                                "Europe/Berlin", "compact", "weekly", "auto",  "none"};
    switch (sequence.below(4)) {
    case 0:
        return std::string(kWords.at(sequence.below(kWords.size())));
    case 1:
        return std::to_string(sequence.below(100000));
    case 2:
        // Months run from 01 to 09 and days from 10 to 19, so every date exists.
        return "2024-0" + std::to_string(1 + sequence.below(9)) + "-1" + std::to_string(sequence.below(10)) +
               "T08:30:00Z";
    default:
        return std::string(kWords.at(sequence.below(kWords.size()))) + "," +
               std::string(kWords.at(sequence.below(kWords.size())));
    }
}

} // namespace

Listing makeListing(std::size_t values, std::size_t defaults, std::size_t overlapping) {
    // Also rules out a listing without values, because overlapping must be at least 1 and no more
    // than values.
    if (overlapping > defaults || overlapping > values || overlapping == 0 || overlapping == defaults) {
        throw std::invalid_argument("the listing needs settings with both and with a default only");
    }
    Sequence sequence;
    Listing listing;
    boost::json::array results;
    results.reserve(values);
    // Every stride-th setting with a value has a default too.
    const std::size_t stride = values / overlapping;
    // With 100,000 values and 5,000 overlapping the stride is 20, so settings 0, 20, 40 and so on
    // up to 99,980 have both.
    for (std::size_t i = 0; i < values; ++i) {
        const std::string value = settingValue(sequence);
        if (i == stride) {
            listing.bothName = settingName(i);
            listing.bothValue = value;
        }
        results.push_back(boost::json::object{{"setting_name", settingName(i)}, {"value", value}});
    }
    boost::json::array errors;
    errors.reserve(defaults);
    for (std::size_t i = 0; i < defaults; ++i) {
        // The first defaults fall on settings that have a value, the rest on indices past the last
        // value. With 10,000 defaults in that example, entry 1 names setting 20, entry 5,000 names
        // 100,000 and the last names 104,999.
        const std::size_t index = i < overlapping ? i * stride : values + (i - overlapping);
        // Defaults unlike any value, so a default that wins over a value shows.
        const std::string fallback = "default-" + std::to_string(index);
        // The last default is never an overlapping one, because overlapping is less than defaults.
        if (i == defaults - 1) {
            listing.defaultOnlyName = settingName(index);
            listing.defaultOnlyValue = fallback;
        }
        errors.push_back(
            boost::json::object{{"setting", boost::json::object{{"name", settingName(index)}, {"default", fallback}}}});
    }
    listing.json =
        boost::json::serialize(boost::json::object{{"results", std::move(results)}, {"errors", std::move(errors)}});
    // Overlapping settings appear in both arrays but count once: 100,000 + 10,000 - 5,000 =
    // 105,000.
    listing.distinctSettings = values + defaults - overlapping;
    return listing;
}

std::string makeValueText(std::size_t bytes, bool withEscapes) {
    static constexpr std::array<std::string_view, 24> kWords = {
        "the",     "settings", "of",     "each",  "user",    "are",       "kept",     "by",
        "service", "and",      "read",   "when",  "session", "starts",    "draft",    "notes",
        "layout",  "window",   "recent", "files", "opened",  "yesterday", "shortcut", "panel"};
    Sequence sequence;
    std::string text;
    text.reserve(bytes + 64);
    std::size_t sentence = 0;
    // Adds whole sentences of 6 to 15 words until the text is long enough. Zero bytes gives an
    // empty text.
    while (text.size() < bytes) {
        const std::size_t words = 6 + sequence.below(10);
        for (std::size_t i = 0; i < words; ++i) {
            std::string word(kWords.at(sequence.below(kWords.size())));
            if (i == 0) {
                // Works because every word in the table starts with a lower-case ASCII letter.
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
            }
            text += word;
            text += i + 1 < words ? " " : ". ";
        }
        ++sentence;
        if (sentence % 25 == 0) {
            text += "(See the notes, page 4; due 12/05.) ";
        }
        if (withEscapes && sentence % 40 == 0) {
            text += R"(She wrote "see the notes" in C:\Users\alice\notes.txt. )";
        }
        // The first line break follows sentence 12 and the first quotation sentence 40, so a short
        // text may hold no escapes even when they are asked for.
        if (withEscapes && sentence % 12 == 0) {
            text += '\n';
        }
    }
    // The loop leaves at least this many bytes, so this only cuts, perhaps in the middle of a word
    // or an escape passage.
    text.resize(bytes);
    return text;
}

// Overwrites the first character instead of inserting one, which keeps the length exact.
std::string makeValueWithLeadingQuote(std::size_t bytes) {
    std::string text = makeValueText(bytes, false);
    if (!text.empty()) {
        text[0] = '"';
    }
    return text;
}

std::string makeValueWithEvenEscapes(std::size_t bytes) {
    constexpr std::size_t kSpacing = 100;
    constexpr std::array<char, 3> kEscaped = {'"', '\\', '\n'};
    std::string text = makeValueText(bytes, false);
    std::size_t next = 0;
    // Half a spacing in, so that the value neither starts nor ends with one.
    for (std::size_t at = kSpacing / 2; at < text.size(); at += kSpacing) {
        text[at] = kEscaped.at(next);
        next = (next + 1) % kEscaped.size();
    }
    return text;
}

} // namespace SideBySide
