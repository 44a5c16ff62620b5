// The search tokenizer: what a term is and how it becomes the 64-bit hash that keys every search
// statistic. The incremental sync, the full rebuild and the in-memory search store all tokenize
// here, so one text yields the same hashes wherever it is indexed.
//
// Tokens are maximal runs of word bytes (ASCII letters and digits, and every byte 0x80 and above,
// so non-ASCII text is word material without any Unicode classification). A token's hash is the
// seed-0 Wyhash of its bytes after ASCII-only lower-casing. Stateless; safe from any thread.
#pragma once

#include "base/ascii.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tokenization_sqlite {

// A language's stopwords, by term hash only: words are never compared as text. An open-addressing
// set, because the tokenizer probes it once per token and a node-based set's pointer chasing
// would cost as much as the hashing itself.
class StopwordSet {
  public:
    StopwordSet() = default;
    StopwordSet(std::initializer_list<std::uint64_t> hashes);

    void insert(std::uint64_t hash);
    bool contains(std::uint64_t hash) const noexcept;
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

  private:
    void grow();

    // Slot value 0 marks an empty slot; the hash 0 itself is tracked apart.
    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

constexpr bool isSearchWordChar(unsigned char byte) noexcept {
    return byte >= 0x80 || ascii::isAlnum(static_cast<char>(byte));
}

// The term hash of one token (or of a whole stopword text, which is hashed without splitting).
std::uint64_t hashTermLexeme(std::string_view token) noexcept;

// The hashes of the text's tokens in text order, duplicates kept, minus those in `stopwords`
// (null or empty removes nothing). The list's length is the document length of the statistics.
std::vector<std::uint64_t> tokenizeSearchHashes(std::string_view text,
                                                const StopwordSet* stopwords = nullptr);

} // namespace tokenization_sqlite
