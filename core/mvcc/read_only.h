// Fields that callers read and only the MVCC component's operations write.
//
// The manager keeps indexes over its records (the registry, the pending
// writer of each key, the begin order of its transactions), so a record that
// anyone could edit would let its indexes lie. A ReadOnly<T> field reads as
// a const T: it converts to const T&, dereferences to it, and forwards the
// const interface of containers (iteration, size, look-ups, comparison), so
// `txn->writeSet.contains(key)` and `manager->versions.at(key)` read as they
// would on the plain container. Only the component's own code, through
// RecordAccess, reaches the value to change it.
//
// Thread safety: that of the value it wraps; the records that hold these
// fields say who may read them when.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <ostream>
#include <ranges>
#include <type_traits>
#include <utility>

namespace core::mvcc {

// The component's own access to the records' values and private parts;
// defined only inside the component.
struct RecordAccess;

template <typename T>
class ReadOnly {
 public:
  ReadOnly() = default;
  explicit ReadOnly(T value) : value_(std::move(value)) {}

  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  operator const T&() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)

  auto begin() const requires std::ranges::range<const T> { return std::ranges::begin(value_); }
  auto end() const requires std::ranges::range<const T> { return std::ranges::end(value_); }
  auto size() const requires requires(const T& value) { value.size(); }
  { return value_.size(); }
  bool empty() const requires requires(const T& value) { value.empty(); }
  { return value_.empty(); }
  template <typename K>
  requires requires(const T& value, const K& key) { value.contains(key); }
  bool contains(const K& key) const { return value_.contains(key); }
  template <typename K>
  requires requires(const T& value, const K& key) { value.count(key); }
  auto count(const K& key) const { return value_.count(key); }
  template <typename K>
  requires requires(const T& value, const K& key) { value.find(key); }
  auto find(const K& key) const { return value_.find(key); }
  template <typename K>
  requires requires(const T& value, const K& key) { value.at(key); }
  decltype(auto) at(const K& key) const { return value_.at(key); }
  decltype(auto) operator[](std::size_t index) const requires requires(const T& value) {
    value[index];
  }
  { return value_[index]; }
  decltype(auto) front() const requires requires(const T& value) { value.front(); }
  { return value_.front(); }
  decltype(auto) back() const requires requires(const T& value) { value.back(); }
  { return value_.back(); }

  // Containers compare with their plain counterparts; arithmetic values
  // compare through the conversion above, as the built-in operators do.
  template <typename U>
  requires(!std::is_arithmetic_v<T> && !std::is_same_v<U, ReadOnly> &&
           requires(const T& value, const U& other) {
             { value == other } -> std::convertible_to<bool>;
           }) friend bool
  operator==(const ReadOnly& field, const U& other) {
    return field.value_ == other;
  }
  friend bool operator==(const ReadOnly& field,
                         const ReadOnly& other) requires(!std::is_arithmetic_v<T> &&
                                                         std::equality_comparable<T>) {
    return field.value_ == other.value_;
  }

  friend std::ostream& operator<<(std::ostream& out, const ReadOnly& field) requires
      requires(std::ostream& stream, const T& value) {
    stream << value;
  }
  { return out << field.value_; }

 private:
  friend struct RecordAccess;
  T value_{};
};

// A shared object that the component owns alone and callers read: it
// dereferences to a const T.
template <typename T>
class ReadOnlyHandle {
 public:
  ReadOnlyHandle() = default;
  explicit ReadOnlyHandle(std::shared_ptr<T> value) : value_(std::move(value)) {}

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  const T* get() const noexcept { return value_.get(); }

 private:
  friend struct RecordAccess;
  std::shared_ptr<T> value_;
};

}  // namespace core::mvcc
