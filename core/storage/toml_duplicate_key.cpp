#include "core/storage/toml_duplicate_key.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "core/storage/toml_scanner.hpp"

namespace vorpel::toml_detail {
namespace {

// Follows the scan up to the target position and keeps the tables and keys
// defined so far, as a tree of key names: a path is walked once per
// statement, whatever its length.
class DuplicateFinder final : public TomlScanListener {
 public:
  DuplicateFinder(std::string_view text, std::size_t line, std::size_t column)
      : s_(text), positions_(text), target_{line, column} {}

  const std::optional<Duplicate>& found() const { return found_; }

  bool key_begins(KeyRole role, std::size_t offset) override {
    const auto at = positions_.at(offset);
    if (past_target(at)) return false;
    role_ = role;
    header_at_target_ = role != KeyRole::Key && at == target_;
    keys_.clear();
    return true;
  }

  bool key_part(std::size_t offset, std::size_t length) override {
    auto text = toml_key_text(s_.substr(offset, length));
    if (!text) return false;
    if (keys_.empty()) start_ = positions_.at(offset);
    end_ = positions_.at(offset + length);
    keys_.push_back(std::move(*text));
    return true;
  }

  bool key_ends(std::size_t next) override {
    if (keys_.empty()) return false;
    const Place place{start_.line, start_.column, end_.line, end_.column};
    if (role_ != KeyRole::Key) {
      // A header at the error position is the culprit only when its table
      // was defined before; otherwise the fault lies in the header before it.
      std::size_t node = 0;
      for (const auto& k : keys_) node = child(node, k);
      if (header_at_target_ && nodes_[node].defined) {
        found_ = Duplicate{keys_.back(), {keys_.begin(), keys_.end() - 1}, place};
        return false;
      }
      nodes_[node].defined = true;
      table_ = node;
      return true;
    }
    if (next == std::string_view::npos) return false;
    std::size_t node = open_.empty() ? table_ : open_.back().node;
    for (std::size_t k = 0; k + 1 < keys_.size(); ++k) {
      node = child(node, keys_[k]);
      nodes_[node].defined = true;
    }
    // The parser stops at the value of a key-value pair that redefines.
    if (positions_.at(next) == target_) {
      found_ = Duplicate{keys_.back(), path_of(node), place};
      return false;
    }
    node = child(node, keys_.back());
    nodes_[node].defined = true;
    value_node_ = node;
    return true;
  }

  bool opens(char close, std::size_t offset) override {
    if (past_target(positions_.at(offset))) return false;
    // An array's elements, inline tables among them, belong to the array's
    // key; a value to the key before it.
    const bool in_array = !open_.empty() && open_.back().array;
    open_.push_back(Open{in_array ? open_.back().node : value_node_, close == ']'});
    return true;
  }

  void closes() override { open_.pop_back(); }

 private:
  using Position = TomlTextPositions::Position;

  struct Node {
    std::size_t parent = 0;
    std::string key;
    bool defined = false;
    std::map<std::string, std::size_t, std::less<>> children;
  };
  struct Open {
    std::size_t node;
    bool array;
  };

  bool past_target(const Position& at) const {
    return at.line > target_.line || (at.line == target_.line && at.column > target_.column);
  }

  std::size_t child(std::size_t node, const std::string& key) {
    const auto it = nodes_[node].children.find(key);
    if (it != nodes_[node].children.end()) return it->second;
    nodes_.push_back(Node{node, key, false, {}});
    nodes_[node].children.emplace(key, nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  std::vector<std::string> path_of(std::size_t node) const {
    std::vector<std::string> path;
    for (; node != 0; node = nodes_[node].parent) path.push_back(nodes_[node].key);
    std::reverse(path.begin(), path.end());
    return path;
  }

  std::string_view s_;
  TomlTextPositions positions_;
  Position target_;
  KeyRole role_ = KeyRole::Key;
  bool header_at_target_ = false;
  std::vector<std::string> keys_;  // of the key being read
  Position start_;                 // of its first part
  Position end_;                   // after its last part
  std::vector<Node> nodes_{1};
  std::size_t table_ = 0;       // the table the last header opened
  std::size_t value_node_ = 0;  // the key the next value belongs to
  std::vector<Open> open_;      // arrays and inline tables not yet closed
  std::optional<Duplicate> found_;
};

}  // namespace

std::optional<Duplicate> find_duplicate_key(std::string_view text, std::size_t line, std::size_t column) {
  DuplicateFinder finder(text, line, column);
  scan_toml(text, finder);
  return finder.found();
}

}  // namespace vorpel::toml_detail
