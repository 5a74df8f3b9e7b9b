/*
 * Works out what a learning session is about from the learner's first message: a discipline,
 * whether the learning is general, and perhaps one textbook. infer_subject builds the input, makes
 * one model call and hands the answer to sanitize_subject, which reads a JSON object or else takes
 * the first non-blank line as a bare discipline. The model's words are not passed on as they are:
 * the discipline goes through normalize_discipline and a book must be in the list given. Only a
 * failed call is an error; an answer that cannot be understood becomes "other" without a book.
 */
#include "agents/subjects.h"

#include <algorithm>
#include <array>

#include "agents/text.h"
#include "core/json.h"
#include "core/utf8.h"
#include "store/subjects/subject.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents::subjects {
namespace {

namespace utf8 = core::utf8;

// from_object reads exactly the three keys named here, and a discipline id that the subject
// catalogue does not know ends up as "other", so the prompt, that function and the catalogue must
// change together.
constexpr std::string_view kSystemPrompt =
    "You sort learning sessions before they begin. You are given the first message someone wrote to a "
    "learning app and a list of OpenStax textbooks, one per line as \"id — title\".\n"
    "\n"
    "Reply with only one line of JSON and nothing else, in the shape:\n"
    "{\"kind\": \"course\" or \"general\", \"discipline\": \"<discipline id>\", \"book\": \"<book id>\" "
    "or null}\n"
    "\n"
    "\"kind\" says why they are learning. \"course\" is studying an academic subject: for a class, an "
    "exam, homework or a textbook, or simply asking to be taught a topic that is taught in school or "
    "college (\"my orgo midterm is Friday\", \"Hobbes for my political theory seminar\", \"chapter 4 of "
    "my econ textbook\", \"teach me the Krebs cycle\", \"explain torque\", \"I need to learn "
    "derivatives\"). \"general\" only when the message clearly frames the learning as a hobby, a "
    "practical or everyday skill, or a life question, with no studying in view (\"how does sourdough "
    "rise?\", \"I've always been curious why the Roman Republic fell\", \"teach me to read a balance "
    "sheet for my small business\", \"I want to get better at chess\"). When unsure, answer \"course\". "
    "A bare request to learn an academic topic is \"course\" even when no class, exam or textbook is "
    "named.\n"
    "\n"
    "\"discipline\" is what they want to learn, not a field merely mentioned in passing; exactly one of "
    "these ids:\n"
    "- sciences and technical fields: biology, microbiology, chemistry, physics, mathematics, "
    "computer-science, engineering\n"
    "- humanities: history, literature, philosophy, languages-linguistics, arts-music\n"
    "- social sciences and professions: psychology, sociology, economics, political-science, "
    "anthropology, business, law\n"
    "- other: anything that fits none of the above (cooking, fitness, gardening, games, crafts, everyday "
    "practical skills)\n"
    "\n"
    "Boundaries: microbiology is microbes, infection and immunity; biology the rest of the life "
    "sciences. Calculus, algebra, statistics and proofs are mathematics. Programming, algorithms and "
    "data structures are computer-science. languages-linguistics covers learning a language and the "
    "study of language. arts-music covers visual art, music, film and theatre. business covers "
    "management, marketing, accounting and finance practice; economics covers how economies and markets "
    "behave.\n"
    "\n"
    "\"book\" is the id, copied exactly from the list, of a textbook that genuinely covers what they "
    "want to learn, or null. Pick one only when it plainly fits: a course in a subject the list covers "
    "usually has one; general learning usually has none. Answer null when nothing fits or the list is "
    "empty.";

// Compared with whole words, so a plural counts only if it has its own entry, as "chapters" does
// beside "chapter". The array size must follow the list: a number too large would add empty
// entries.
constexpr std::array<std::string_view, 13> kCourseWords = {
    "course",   "module",   "chapter",   "lecture",    "textbook",   "openstax", "syllabus",
    "chapters", "lectures", "homework",  "textbooks",  "coursework", "assignment",
};

constexpr std::string_view kNoBooks = "(the book list is unavailable — answer with book null)";

// " w1 w2 ... " of the lower-cased words, so that a search finds whole words.
std::string padded_words(std::string_view text) {
  // "Organic Chemistry" becomes " organic chemistry "; a text without words leaves the single
  // blank.
  std::string out = " ";
  for (const auto& w : lower_words(text)) out += w + " ";
  return out;
}

// The match is exact, including case. The pointer leads into the caller's list and is valid only
// as long as that list.
const Book* listed(std::span<const Book> books, std::string_view id) {
  const auto it = std::find_if(books.begin(), books.end(), [&](const Book& b) { return b.id == id; });
  return it == books.end() ? nullptr : &*it;
}

// Taking the first "{" to the last "}" lets the object stand inside prose or a code fence.
std::optional<core::Json> braced_object(std::string_view answer) {
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  // For "} {" the closing brace comes first and the length computed below would wrap round to a
  // huge number.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = core::parse_json(answer.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A missing key gives a null pointer, while a JSON null gives a pointer to a null value; the
// callers' is_string checks turn both away.
const core::Json* member(const core::Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Each field is judged by itself, so a bad one falls back to its default without costing the
// others.
SubjectOutcome from_object(const core::Json& object, std::span<const Book> books, std::string_view first_message) {
  SubjectOutcome out;
  const auto* discipline = member(object, "discipline");
  out.discipline = discipline && discipline->is_string()
                       ? normalize_discipline(discipline->get_ref<const std::string&>())
                       : std::string("other");
  const auto* kind = member(object, "kind");
  // " General " counts as general; any other value, or none, means a course, in line with the
  // prompt's rule for doubtful cases.
  out.general = kind && kind->is_string() &&
                tools::unicode::to_lower(utf8::trim(kind->get_ref<const std::string&>())) == "general";
  const auto* book = member(object, "book");
  const Book* entry = book && book->is_string() ? listed(books, utf8::trim(book->get_ref<const std::string&>())) : nullptr;
  // General learning keeps a book only when the learner speaks of one.
  if (entry && (!out.general || names_course_material(first_message, entry->title))) out.book = entry->id;
  return out;
}

SubjectOutcome from_line(std::string_view answer) {
  std::string_view line = first_nonblank_line(answer).value_or("");
  // A discipline written with markup or punctuation around it.
  const auto drop = [](char32_t c) { return !tools::unicode::is_alphanumeric(c) && c != U'-' && c != U' '; };
  line = trim_end_if(trim_start_if(line, drop), drop);
  return SubjectOutcome{normalize_discipline(line), std::nullopt, false};
}

}  // namespace

// The message must already be in the record, as an empty one gives false. Blank learner messages
// count here, although first_learner_message skips them.
bool is_first_learner_message(const store::SessionRecord& record) {
  return std::count_if(record.messages.begin(), record.messages.end(), [](const auto& m) { return m.user(); }) == 1;
}

// Gives a trimmed copy of the first learner message that is not blank, or nothing if there is
// none.
std::optional<std::string> first_learner_message(const store::SessionRecord& record) {
  for (const auto& m : record.messages) {
    const auto* user = m.user();
    if (!user) continue;
    const auto text = utf8::trim(user->content);
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

std::string inference_input(std::string_view first_message, std::span<const Book> books) {
  std::size_t cut = 0;
  // cut is a byte offset moved on by one whole character per step, so a long message is never
  // split inside a character. For "é!" it goes from 0 to 2 to 3.
  for (std::size_t n = 0; n < kMessageChars && cut < first_message.size(); ++n) utf8::decode_next(first_message, cut);
  std::string out = "Learner's first message:\n";
  out.append(first_message.substr(0, cut));
  out += "\n\nOpenStax books:\n";
  if (books.empty()) return out.append(kNoBooks);
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // This is the "id — title" line that the prompt describes; the model has to copy the id from
    // it.
    out += books[i].id + " — " + books[i].title;
  }
  return out;
}

std::string_view system_prompt() { return kSystemPrompt; }

// The arguments are taken by value because the coroutine may be suspended during the call and
// needs the message and the books again afterwards.
rt::Task<std::expected<SubjectAnswer, CallFailure>> infer_subject(std::shared_ptr<engine::Engine> engine,
                                                                  std::string first_message, std::vector<Book> books,
                                                                  std::string session_id) {
  std::vector<engine::Message> conversation{engine::Message::user_text(inference_input(first_message, books))};
  auto call = call_once(std::move(engine), std::string(kSystemPrompt), std::move(conversation), std::move(session_id));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Has to come before the reply is moved into the result. The message is passed uncut, so a
  // course word beyond the part the model saw still counts.
  auto outcome = sanitize_subject(reply->text(), books, first_message);
  co_return SubjectAnswer{std::move(*reply), std::move(outcome)};
}

SubjectOutcome sanitize_subject(std::string_view answer, std::span<const Book> books, std::string_view first_message) {
  // An object that parses is final even if its fields are useless: "{}" gives "other", a course
  // and no book, without trying the line.
  if (const auto object = braced_object(answer)) return from_object(*object, books, first_message);
  return from_line(answer);
}

std::string normalize_discipline(std::string_view text) {
  const auto trimmed = utf8::trim(text);
  std::string id = tools::unicode::to_lower(trimmed);
  // "Computer Science" and "computer_science" both become "computer-science". Replacing single
  // bytes cannot damage UTF-8, whose multi-byte characters contain neither of these two.
  std::replace_if(id.begin(), id.end(), [](char c) { return c == ' ' || c == '_'; }, '-');
  if (store::subject::is_known_discipline(id)) return id;
  for (const auto& row : store::subject::catalogue()) {
    // Labels are compared with the trimmed text, not with id, where the blanks have already become
    // hyphens.
    if (equals_ascii_ci(trimmed, row.label)) return std::string(row.id);
  }
  return "other";
}

bool names_course_material(std::string_view first_message, std::string_view book_title) {
  const auto message = lower_words(first_message);
  if (std::any_of(message.begin(), message.end(), [](const std::string& w) {
        return std::find(kCourseWords.begin(), kCourseWords.end(), w) != kCourseWords.end();
      })) {
    return true;
  }
  const std::string padded_message = padded_words(first_message);
  // The word list holds single words only, so the spelling in two words needs its own search; it
  // finds "text books" as well.
  if (padded_message.find("text book") != std::string::npos) return true;
  const std::string title = padded_words(book_title);
  // The padding makes the title match as whole words: "Physics" is not found in "astrophysics". A
  // title without words would be a lone blank, which every padded message contains, so it is ruled
  // out first.
  return title != " " && padded_message.find(title) != std::string::npos;
}

}  // namespace veltrani::agents::subjects
