// A hash set or map that keeps its first element inside itself.
//
// Most transactions write or read one key or a few. A std::unordered_set or
// _map allocates a bucket array and a node for its first element; this one
// holds the first element in place and the others in the standard container
// behind it, which it makes only for a second element: a transaction that
// touches one key allocates nothing for it, and its record neither carries
// nor clears at every begin an empty container's fields. It reads like the
// standard container (look-ups, size, iteration over the same value_type,
// comparison with the standard container); elements are only ever added,
// never removed.
//
// Thread safety: none internally, like the standard containers.
#pragma once

#include <concepts>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace core::mvcc {

template <typename Container>
class FirstInline {
 public:
  using value_type = typename Container::value_type;
  using key_type = typename Container::key_type;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FirstInline::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    const value_type& operator*() const { return inlined_ != nullptr ? *inlined_ : *rest_; }
    const value_type* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (inlined_ != nullptr) {
        inlined_ = nullptr;
      } else {
        ++rest_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return inlined_ == other.inlined_ && rest_ == other.rest_;
    }

   private:
    friend class FirstInline;
    const_iterator(const value_type* inlined, typename Container::const_iterator rest)
        : inlined_(inlined), rest_(rest) {}
    const value_type* inlined_ = nullptr;  // the inline element, until passed
    typename Container::const_iterator rest_;
  };
  using iterator = const_iterator;

  FirstInline() = default;
  FirstInline(const FirstInline& other)
      : first_(other.first_),
        rest_(other.rest_ ? std::make_unique<Container>(*other.rest_) : nullptr) {}
  FirstInline(FirstInline&&) = default;  // NOLINT(performance-noexcept-move-constructor)
  // Assigned element by element: a map's first element, a pair with a const
  // key, cannot be assigned, only made again.
  FirstInline& operator=(const FirstInline& other) {
    if (this != &other) {
      std::unique_ptr<Container> rest =
          other.rest_ ? std::make_unique<Container>(*other.rest_) : nullptr;
      first_.reset();
      if (other.first_) {
        first_.emplace(*other.first_);
      }
      rest_ = std::move(rest);
    }
    return *this;
  }
  FirstInline& operator=(FirstInline&& other) {  // NOLINT(performance-noexcept-move-constructor)
    if (this != &other) {
      first_.reset();
      if (other.first_) {
        first_.emplace(std::move(*other.first_));
      }
      rest_ = std::move(other.rest_);
    }
    return *this;
  }
  ~FirstInline() = default;

  std::size_t size() const { return (first_ ? 1 : 0) + rest().size(); }
  bool empty() const { return !first_; }
  const_iterator begin() const { return {first_ ? &*first_ : nullptr, rest().begin()}; }
  const_iterator end() const { return {nullptr, rest().end()}; }

  const_iterator find(std::string_view key) const {
    if (!first_) {
      return end();
    }
    if (keyOf(*first_) == key) {
      return begin();
    }
    if (!rest_ || rest_->empty()) {
      return end();
    }
    return {nullptr, rest_->find(key_type(key))};
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The mapped value of `key`; throws std::out_of_range when absent.
  const auto& at(std::string_view key) const requires requires(const value_type& value) {
    value.second;
  }
  {
    if (first_ && first_->first == key) {
      return first_->second;
    }
    return rest().at(key_type(key));
  }

  // Adds the key to a set; returns whether it was new.
  bool insert(std::string_view key) requires std::same_as<value_type, key_type> {
    if (!first_) {
      first_.emplace(key);
      return true;
    }
    if (*first_ == key) {
      return false;
    }
    return ownRest().emplace(key).second;
  }

  // Maps `key` to `mapped` in a map, replacing what it mapped before.
  template <typename Mapped>
  requires(!std::same_as<value_type, key_type>) void insertOrAssign(std::string_view key,
                                                                    Mapped&& mapped) {
    if (!first_) {
      first_.emplace(key_type(key), std::forward<Mapped>(mapped));
    } else if (first_->first == key) {
      first_->second = std::forward<Mapped>(mapped);
    } else {
      ownRest().insert_or_assign(key_type(key), std::forward<Mapped>(mapped));
    }
  }

  bool operator==(const Container& plain) const { return holdsExactly(plain); }
  bool operator==(const FirstInline& other) const { return holdsExactly(other); }

 private:
  // Whether `other` (a FirstInline or its standard container) holds the
  // same elements.
  template <typename Other>
  bool holdsExactly(const Other& other) const {
    if (other.size() != size()) {
      return false;
    }
    for (const value_type& value : *this) {
      const auto found = other.find(keyOf(value));
      if (found == other.end() || !(*found == value)) {
        return false;
      }
    }
    return true;
  }

  static const key_type& keyOf(const value_type& value) {
    if constexpr (std::same_as<value_type, key_type>) {
      return value;
    } else {
      return value.first;
    }
  }

  // The elements after the first; an empty container until the second
  // arrives. Every empty container iterates alike, so one shared empty one
  // stands in for a missing `rest_`.
  const Container& rest() const {
    static const Container kNone;
    return rest_ ? *rest_ : kNone;
  }
  // Makes the container on the first call; a failure leaves the set as it
  // was (an empty container made before a failed insertion holds nothing).
  Container& ownRest() {
    if (!rest_) {
      rest_ = std::make_unique<Container>();
    }
    return *rest_;
  }

  std::optional<value_type> first_;
  std::unique_ptr<Container> rest_;
};

}  // namespace core::mvcc
