// A value or an Error: the answer of every asynchronous operation.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "core/error.h"

namespace quor {

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), error_(Error::Ok) {}  // NOLINT: implicit by design
  Result(Error e) : error_(e == Error::Ok ? Error::Io : e) {}      // NOLINT

  bool hasValue() const { return value_.has_value(); }
  explicit operator bool() const { return hasValue(); }
  Error error() const { return error_; }

  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  T&& take() { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Result without a value: Ok or an error.
template <>
class Result<void> {
 public:
  Result() : error_(Error::Ok) {}
  Result(Error e) : error_(e) {}  // NOLINT
  bool hasValue() const { return error_ == Error::Ok; }
  explicit operator bool() const { return hasValue(); }
  Error error() const { return error_; }

 private:
  Error error_;
};

}  // namespace quor
