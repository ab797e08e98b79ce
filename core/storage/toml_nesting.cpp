#include "core/storage/toml_nesting.hpp"

#include <vector>

namespace vorpel {
namespace {

// Follows the scan and counts the depth of every key part, array and inline
// table; the first one beyond the limit ends the scan.
class NestingCheck final : public TomlScanListener {
 public:
  explicit NestingCheck(std::size_t limit) : limit_(limit) {}

  const std::optional<TomlScanFault>& fault() const { return fault_; }

  bool key_begins(KeyRole role, std::size_t) override {
    role_ = role;
    // A header's parts count from the top; a key's below its table or
    // inline table.
    depth_ = role != KeyRole::Key ? 0 : open_.empty() ? table_depth_ : open_.back().depth;
    return true;
  }

  bool key_part(std::size_t offset, std::size_t length) override {
    return ++depth_ <= limit_ || exceed(offset, length);
  }

  bool key_ends(std::size_t next) override {
    if (role_ == KeyRole::Key) {
      value_depth_ = depth_;
      return true;
    }
    // An array of tables adds the level of the element table.
    table_depth_ = depth_ + (role_ == KeyRole::ArrayHeader ? 1 : 0);
    value_depth_ = table_depth_;
    return table_depth_ <= limit_ || exceed(next, 1);
  }

  bool opens(char close, std::size_t offset) override {
    // An array's elements lie one level below it; a key's value at the key.
    const std::size_t depth = !open_.empty() && open_.back().close == ']' ? open_.back().depth + 1 : value_depth_;
    if (depth > limit_) return exceed(offset, 1);
    open_.push_back(Open{close, depth});
    return true;
  }

  void closes() override { open_.pop_back(); }

 private:
  struct Open {
    char close;
    std::size_t depth;  // of the array or inline table itself
  };

  bool exceed(std::size_t offset, std::size_t length) {
    fault_ = TomlScanFault{TomlScanFault::Kind::Nesting, offset, length};
    return false;
  }

  std::size_t limit_;
  KeyRole role_ = KeyRole::Key;
  std::size_t depth_ = 0;        // of the key part last read
  std::size_t table_depth_ = 0;  // of the table the last header opened
  std::size_t value_depth_ = 0;  // of the value the last key names
  std::vector<Open> open_;       // arrays and inline tables not yet closed
  std::optional<TomlScanFault> fault_;
};

}  // namespace

std::optional<TomlScanFault> prescan_toml(std::string_view text, std::size_t limit) {
  NestingCheck check(limit);
  const auto fault = scan_toml(text, check);
  return check.fault() ? check.fault() : fault;
}

}  // namespace vorpel
