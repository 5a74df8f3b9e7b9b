/*
 * Wraps each message in its own shared immutable object, so that copying a list copies pointers
 * only.
 */
#include "engine/message_list.h"

#include <algorithm>

namespace veltrani::engine {

MessageList::MessageList(std::initializer_list<Message> messages) {
  items_.reserve(messages.size());
  // Elements of an initializer list are const, so these are copied, while the vector constructor
  // can move.
  for (const Message& m : messages) items_.push_back(std::make_shared<const Message>(m));
}

MessageList::MessageList(std::vector<Message> messages) {
  items_.reserve(messages.size());
  for (Message& m : messages) items_.push_back(std::make_shared<const Message>(std::move(m)));
}

void MessageList::push_back(Message message) { items_.push_back(std::make_shared<const Message>(std::move(message))); }

void MessageList::push_back(std::shared_ptr<const Message> message) { items_.push_back(std::move(message)); }

void MessageList::replace_back(Message message) {
  // Points the slot at a new object, leaving the old one to other holders. The list must not be
  // empty.
  items_.back() = std::make_shared<const Message>(std::move(message));
}

bool operator==(const MessageList& a, const MessageList& b) {
  // Messages shared by both lists match by pointer, sparing the deep comparison.
  return std::equal(a.items_.begin(), a.items_.end(), b.items_.begin(), b.items_.end(),
                    [](const auto& x, const auto& y) { return x == y || *x == *y; });
}

}  // namespace veltrani::engine
