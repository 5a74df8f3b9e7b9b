// What a new study session is about, from the learner's first message
// alone: a discipline of the catalogue, course study or general interest,
// and the OpenStax textbook that covers it, if any. One model call answers;
// whatever it answers is turned into a usable outcome, never a failure:
// the worst answer gives the discipline "other", course, no book. A book is
// only ever one of the listed ids. Everything but `infer_subject` is pure.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents/one_shot.h"
#include "engine/engine.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::agents::subjects {

// One OpenStax textbook of the list the model chooses from.
struct Book {
  std::string id;
  std::string title;
};

struct SubjectOutcome {
  std::string discipline;           // always a catalogue id
  std::optional<std::string> book;  // always a listed id
  bool general = false;             // false: course study

  bool operator==(const SubjectOutcome&) const = default;
};

// The model's final reply (its usage is the caller's to record) and what
// it was read as.
struct SubjectAnswer {
  engine::message::AssistantMessage reply;
  SubjectOutcome outcome;
};

// The learner's message enters the prompt with at most this many
// characters.
inline constexpr std::size_t kMessageChars = 2000;

// Exactly one learner message in the transcript (its text does not matter).
bool is_first_learner_message(const store::SessionRecord& record);
// The first learner message whose text is not blank, trimmed.
std::optional<std::string> first_learner_message(const store::SessionRecord& record);

// The user text of the inference call: the message, then the book list
// ("id — title" lines, or a notice that the list is unavailable).
std::string inference_input(std::string_view first_message, std::span<const Book> books);

// The system prompt of the inference call.
std::string_view system_prompt();

rt::Task<std::expected<SubjectAnswer, CallFailure>> infer_subject(std::shared_ptr<engine::Engine> engine,
                                                                  std::string first_message, std::vector<Book> books,
                                                                  std::string session_id);

// Reads the JSON object between the answer's first "{" and last "}", else
// its first non-blank line as a bare discipline.
SubjectOutcome sanitize_subject(std::string_view answer, std::span<const Book> books, std::string_view first_message);

// A catalogue id for any text: the id itself (any case, spaces and
// underscores as hyphens), a display label (ASCII case ignored), else
// "other".
std::string normalize_discipline(std::string_view text);

// The message names the book's title as whole words, or speaks of course
// material ("chapter", "syllabus", "text book", ...).
bool names_course_material(std::string_view first_message, std::string_view book_title);

}  // namespace veltrani::agents::subjects
