// The session as an engine sees it: the session store's projection turned
// into the engine's messages. Only a few keys of each projected message are
// read; a missing or mistyped key never fails the conversion, it reads as
// empty or skips the entry.
//
// Providers refuse a conversation that holds a message without content or a
// blank text block, and a stored reply can end up that way (its prose
// filtered away), which would fail every later turn of the session: blank
// text parts are never sent, nor are user or assistant messages left
// without parts. A thinking block keeps the provider's signature, which the
// turn loop stores beside it ("signature", or "redactedData" for a redacted
// block), so that a tool-using turn can send it back as the provider
// requires.
#pragma once

#include <cstddef>
#include <vector>

#include "core/json.h"
#include "engine/message.h"
#include "engine/message_list.h"
#include "store/session/projection.h"
#include "store/session/record.h"

namespace veltrani::agents::turn::wire {

// The projected messages (as projection::project_for_model_with writes them)
// in order, with the results of one reply's calls, which the transcript keeps
// as consecutive messages, merged into one user message.
std::vector<engine::Message> to_engine_messages(const std::vector<core::Json>& projected);

// The engine messages of one turn, kept up to date step by step: each update
// converts only the messages appended to the record since the last one
// (store::projection::Projector), straight from the stored messages, without
// writing them as JSON first. The result equals to_engine_messages of the
// record's projection.
class EngineConversation {
 public:
  explicit EngineConversation(bool pdf_reader) : projector_(pdf_reader) {}

  // Copies of the result share its messages; the next update leaves them be.
  const engine::MessageList& update(const store::SessionRecord& record);
  const engine::MessageList& messages() const { return messages_; }
  // The projection behind the messages (for traces that measure it).
  const std::vector<store::projection::View>& views() const { return projector_.views(); }

 private:
  store::projection::Projector projector_;
  std::size_t converted_ = 0;  // views converted so far
  engine::MessageList messages_;
};

}  // namespace veltrani::agents::turn::wire
