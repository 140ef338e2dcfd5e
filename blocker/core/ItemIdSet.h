#pragma once
// A set of item ids ("app:" or "site:" followed by a name) as an evaluation
// answers it: sorted, unique and immutable, its ids shared between copies,
// so that a look that blocks what the last one did passes a pointer on
// instead of building and freeing hundreds of strings.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovren {

class ItemIdSet {
public:
    using value_type = std::string;
    using iterator = std::vector<std::string>::const_iterator;
    using const_iterator = iterator;

    ItemIdSet() = default;
    ItemIdSet(std::initializer_list<std::string> ids);
    // `ids` must be sorted and unique.
    static ItemIdSet fromSorted(std::vector<std::string> ids);

    bool empty() const { return size() == 0; }
    std::size_t size() const { return ids_ ? ids_->size() : 0; }
    const_iterator begin() const { return ids().begin(); }
    const_iterator end() const { return ids().end(); }
    bool contains(std::string_view id) const;
    std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
    // Both hold the very same ids (a copy of one another): equal without
    // looking at them.
    bool shares(const ItemIdSet& other) const { return ids_ == other.ids_; }

    friend bool operator==(const ItemIdSet& a, const ItemIdSet& b);
    friend bool operator==(const ItemIdSet& a, const std::set<std::string>& b);

private:
    const std::vector<std::string>& ids() const;

    std::shared_ptr<const std::vector<std::string>> ids_;
};

}  // namespace tovren
