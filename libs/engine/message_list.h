// The conversation a request carries, oldest first. Each message is
// immutable once in a list and shared between copies, so a caller that sends
// a growing conversation step after step (the tutor's turn loop) copies
// pointers, not messages; an engine reads it like a vector of messages.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/message.h"

namespace veltrani::engine {

class MessageList {
  using Items = std::vector<std::shared_ptr<const Message>>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    explicit const_iterator(Items::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() { ++it_; return *this; }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() { --it_; return *this; }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) { it_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { it_ -= n; return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;

   private:
    Items::const_iterator it_;
  };
  using iterator = const_iterator;
  using value_type = Message;
  using size_type = std::size_t;

  MessageList() = default;
  MessageList(std::initializer_list<Message> messages);
  MessageList(std::vector<Message> messages);  // NOLINT: a vector converts, as it used to be one

  void push_back(Message message);
  void push_back(std::shared_ptr<const Message> message);
  // Replaces the newest message; copies made earlier keep the old one.
  void replace_back(Message message);
  void pop_back() { items_.pop_back(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](std::size_t i) const { return *items_[i]; }
  // The shared message itself, for a reader that keeps a part of it alive.
  const std::shared_ptr<const Message>& shared(std::size_t i) const { return items_[i]; }
  const Message& front() const { return *items_.front(); }
  const Message& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  // Message by message (messages compare structurally).
  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  Items items_;
};

}  // namespace veltrani::engine
