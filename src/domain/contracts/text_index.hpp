// Positions of a sequence found by their text, for a sequence that outlives its index and does
// not change under it. One flat array of (hash, position) pairs, sorted once: a catalogue of
// 100,000 files looks up each of its ids without the allocation per entry, and the 40-odd bytes
// of each, that a node-based hash map costs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumry::domain::contracts {

// `TextAt` gives the text at a position (a std::string_view, or what converts to one).
template <typename TextAt, typename Hash = std::hash<std::string_view>>
class TextIndex {
 public:
  TextIndex(std::size_t count, TextAt text_at) : text_at_(std::move(text_at)) {
    entries_.reserve(count);
    for (std::size_t position = 0; position < count; ++position) {
      entries_.push_back(Entry{hash_of(text_of(position)), position});
    }
    std::ranges::sort(entries_, [](const Entry& a, const Entry& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    });
  }

  // Each position whose text is `text`, ascending, given to `visit`.
  template <typename Visit>
  void each(std::string_view text, Visit&& visit) const {
    const std::uint64_t hash = hash_of(text);
    for (auto at = first_of_hash(hash); at != entries_.end() && at->hash == hash; ++at) {
      if (text_of(at->position) == text) visit(at->position);
    }
  }

  // The first position whose text is `text`.
  std::optional<std::size_t> first(std::string_view text) const {
    const std::uint64_t hash = hash_of(text);
    for (auto at = first_of_hash(hash); at != entries_.end() && at->hash == hash; ++at) {
      if (text_of(at->position) == text) return at->position;
    }
    return std::nullopt;
  }

  // Whether two positions hold one text.
  bool has_repeats() const {
    for (auto run = entries_.begin(); run != entries_.end();) {
      auto end = std::find_if(run, entries_.end(), [&](const Entry& entry) { return entry.hash != run->hash; });
      for (auto a = run; a != end; ++a) {
        for (auto b = std::next(a); b != end; ++b) {
          if (text_of(a->position) == text_of(b->position)) return true;
        }
      }
      run = end;
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::size_t position;
  };

  static std::uint64_t hash_of(std::string_view text) { return Hash{}(text); }
  std::string_view text_of(std::size_t position) const { return std::string_view(text_at_(position)); }
  typename std::vector<Entry>::const_iterator first_of_hash(std::uint64_t hash) const {
    return std::ranges::lower_bound(entries_, hash, {}, &Entry::hash);
  }

  TextAt text_at_;
  std::vector<Entry> entries_;
};

}  // namespace vellumry::domain::contracts
