// Reader for the golden vectors under tests/golden: one vector per file,
// `key: value` lines, `#` comment lines and blank lines ignored.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmere::golden {

// One parsed file: the path is kept only for error messages, and the map holds one trimmed value
// per key.
struct Vector {
    std::string path;
    std::map<std::string, std::string> fields;

    // The value of a key the vector must have.
    const std::string& at(const std::string& key) const {
        const auto it = fields.find(key);
        if (it == fields.end()) throw std::runtime_error(path + ": no '" + key + "' line");
        return it->second;
    }
};

// Strips spaces, tabs and carriage returns from both ends, so files with CRLF line endings read
// like LF ones; a line of only blanks gives "".
inline std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r");
    // For example, "  a: 1\r" has first 2 and last 5, giving "a: 1".
    return s.substr(first, last - first + 1);
}

// Fails on a line without a colon, a repeated key or a key outside `keys`,
// so that a typo cannot silently drop a check.
// `keys` must all be present; `optional` keys may be.
inline Vector read_vector(const std::filesystem::path& path, const std::vector<std::string>& keys,
                          const std::vector<std::string>& optional = {}) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path.string() + ": cannot open");
    Vector v{path.string(), {}};
    std::string line;
    // Counts every line, skipped ones included, so that an error names the file's own line number.
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Only the first colon splits, so a value may contain colons: "t: 12:30" gives key "t" and
        // value "12:30".
        const auto colon = t.find(':');
        const std::string where = v.path + ":" + std::to_string(number);
        if (colon == std::string::npos) throw std::runtime_error(where + ": no 'key:' in line");
        const std::string key = trim(t.substr(0, colon));
        if (std::find(keys.begin(), keys.end(), key) == keys.end() &&
            std::find(optional.begin(), optional.end(), key) == optional.end()) {
            throw std::runtime_error(where + ": unknown key '" + key + "'");
        }
        // emplace leaves an existing entry untouched and reports false, so a repeated key is
        // refused, never overwritten.
        if (!v.fields.emplace(key, trim(t.substr(colon + 1))).second) {
            throw std::runtime_error(where + ": key '" + key + "' repeated");
        }
    }
    // Required keys are checked only after the whole file is read; at throws for the first one
    // missing.
    for (const std::string& key : keys) v.at(key);
    return v;
}

// The .txt files of one folder of the golden directory, sorted by name.
inline std::vector<std::filesystem::path> vector_files(const std::string& folder) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path dir = std::filesystem::path(QUILLMERE_GOLDEN_DIR) / folder;
    // A missing folder gives an empty list rather than an error.
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".txt")
            out.push_back(entry.path());
    }
    // Directory iteration order is unspecified, so sorting makes the order of the vectors the same
    // on every run.
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::uint8_t> parse_hex(const std::string& s) {
    // Rejecting odd lengths first keeps s[i + 1] inside the string in the loop below.
    if (s.size() % 2 != 0) throw std::runtime_error("odd number of hex digits");
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    // Uppercase digits are refused as well as non-hex characters.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error(std::string("not a lowercase hex digit: ") + c);
    };
    for (std::size_t i = 0; i < s.size(); i += 2) {
        // For example, "3f" gives 3 * 16 + 15 = 63.
        out.push_back(static_cast<std::uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    }
    return out;
}

// Splits on any run of whitespace; an empty or blank string gives an empty list.
inline std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

inline std::vector<std::int64_t> parse_int64_list(const std::string& s) {
    std::vector<std::int64_t> out;
    for (const std::string& word : split(s)) {
        std::size_t used = 0;
        // stoll throws on a word with no leading digits or out of range; the used count catches
        // trailing characters, as in "12x".
        out.push_back(std::stoll(word, &used, 10));
        if (used != word.size()) throw std::runtime_error("not a decimal integer: " + word);
    }
    return out;
}

inline std::uint64_t parse_uint64(const std::string& s) {
    std::size_t used = 0;
    const std::uint64_t v = std::stoull(s, &used, 10);
    // stoull accepts a leading minus and wraps the value, so a '-' is refused explicitly.
    if (used != s.size() || s.empty() || s[0] == '-') {
        throw std::runtime_error("not an unsigned decimal integer: " + s);
    }
    return v;
}

// A double given as the 16 lowercase hex digits of its bit pattern.
inline double parse_bit_pattern(const std::string& word) {
    if (word.size() != 16) throw std::runtime_error("bit pattern needs 16 hex digits: " + word);
    std::uint64_t bits = 0;
    // The first hex pair becomes the most significant byte: "0102030405060708" gives bits
    // 0x0102030405060708.
    for (const std::uint8_t byte : parse_hex(word)) bits = (bits << 8) | byte;
    // Copying the bits exactly keeps negative zero and NaN payloads, which decimal text could
    // lose.
    return std::bit_cast<double>(bits);
}

inline std::vector<double> parse_bit_pattern_list(const std::string& s) {
    std::vector<double> out;
    for (const std::string& word : split(s)) out.push_back(parse_bit_pattern(word));
    return out;
}

}  // namespace quillmere::golden
