// Whole-file JSON documents and append-only JSON Lines ledgers: one set of
// file operations with one error type (StoreError) for every store.
//
// Record types plug in through one small customization point:
//   reading  static std::expected<T, E> T::from_json(const core::Json&);
//            E is std::string (reported as StoreError::Corrupt with the
//            file's path; the usual "missing field `x`" texts of
//            core::json) or StoreError (passed through unchanged).
//   writing  core::Json to_json(const T&);  a free function found by
//            argument-dependent lookup (declare it beside T).
// core::Json itself reads and writes as it is.
//
// Layouts: whole files are pretty (two-space indent) plus one line feed;
// ledger lines are compact, one record and one line feed each. Text that is
// not valid UTF-8 cannot be written: Corrupt "serialize: ...", nothing on disk.
// Nothing here takes a lock; read-modify-write cycles are the store's to
// serialise.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "store/errors/store_error.h"

namespace veltrani::store::jsonio {

template <typename T>
concept JsonReadable = std::same_as<T, core::Json> || requires(const core::Json& j) {
  { T::from_json(j).has_value() } -> std::convertible_to<bool>;
};

template <typename T>
concept JsonWritable = std::same_as<T, core::Json> || requires(const T& v) {
  { to_json(v) } -> std::convertible_to<core::Json>;
};

// A ledger read: the lines that parsed as T in file order, and how many
// non-blank lines did not.
template <typename T>
struct LedgerRead {
  std::vector<T> records;
  std::uint64_t skipped_lines = 0;
};

namespace detail {

// Absent when the file does not exist; Io for any other read failure;
// Corrupt with the parser's kind/line/column on a parse failure.
std::expected<std::optional<core::Json>, StoreError> read_document(const std::filesystem::path& path);
// Absent on any failure; a parse failure is logged as a warning.
std::optional<core::Json> read_document_lenient(const std::filesystem::path& path);
void warn_lenient(const std::filesystem::path& path, const std::string& error);
std::expected<void, StoreError> write_document(const std::filesystem::path& path, const core::Json& value,
                                               bool secret);
// `text` is the pretty document; a line feed is added.
std::expected<void, StoreError> write_text(const std::filesystem::path& path, std::string&& text, bool secret);
// Calls `accept` with each non-blank line's document; a line that fails to
// parse, or that `accept` refuses, counts as skipped. Returns the count.
std::expected<std::uint64_t, StoreError> scan_jsonl(const std::filesystem::path& path,
                                                    const std::function<bool(core::Json&&)>& accept);
// `lines` holds compact records each ended by a line feed.
std::expected<void, StoreError> replace_ledger(const std::filesystem::path& path, const std::string& lines);
std::expected<void, StoreError> append_ledger(const std::filesystem::path& path, const std::string& lines);
StoreError serialize_error(const std::filesystem::path& path, const core::JsonError& error);

template <typename T>
std::expected<T, StoreError> from_document(const std::filesystem::path& path, core::Json&& doc) {
  if constexpr (std::same_as<T, core::Json>) {
    return std::move(doc);
  } else {
    auto r = T::from_json(std::as_const(doc));
    if (r.has_value()) return std::move(*r);
    using E = std::remove_cvref_t<decltype(r.error())>;
    if constexpr (std::same_as<E, StoreError>) {
      return std::unexpected(std::move(r.error()));
    } else {
      return std::unexpected(StoreError::corrupt(path, std::string(std::move(r.error()))));
    }
  }
}

template <typename T>
decltype(auto) to_document(const T& value) {
  if constexpr (std::same_as<T, core::Json>) {
    return (value);
  } else {
    return core::Json(to_json(value));
  }
}

template <typename R>
std::expected<std::string, StoreError> compact_lines(const std::filesystem::path& path, const R& records) {
  std::string out;
  for (const auto& rec : records) {
    if (auto ok = core::append_compact(out, to_document(rec)); !ok) return std::unexpected(serialize_error(path, ok.error()));
    out.push_back('\n');
  }
  return out;
}

}  // namespace detail

// Absent for a missing file; Io for other read failures (a folder too);
// Corrupt for a damaged document (an empty file included) or a record that
// T refuses.
template <JsonReadable T = core::Json>
std::expected<std::optional<T>, StoreError> read_json(const std::filesystem::path& path) {
  auto doc = detail::read_document(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->has_value()) return std::optional<T>();
  auto rec = detail::from_document<T>(path, std::move(**doc));
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<T>(std::move(*rec));
}

// Absent on any failure, never an error. A damaged document (or one T
// refuses) is logged as the warning "corrupt JSON ignored (first-boot
// semantics)" with `path` and `error`; unreadable files are not logged.
template <JsonReadable T = core::Json>
std::optional<T> read_json_lenient(const std::filesystem::path& path) {
  auto doc = detail::read_document_lenient(path);
  if (!doc) return std::nullopt;
  auto rec = detail::from_document<T>(path, std::move(*doc));
  if (!rec) {
    const StoreError& e = rec.error();
    detail::warn_lenient(path, e.is<StoreError::Corrupt>() ? e.as<StoreError::Corrupt>()->message : e.message());
    return std::nullopt;
  }
  return std::move(*rec);
}

// Replaces the file through core::fsio::atomic_write (parents created).
template <JsonWritable T>
std::expected<void, StoreError> write_json_atomic(const std::filesystem::path& path, const T& value) {
  return detail::write_document(path, detail::to_document(value), false);
}

// The same with owner-only modes (credential files).
template <JsonWritable T>
std::expected<void, StoreError> write_json_secret(const std::filesystem::path& path, const T& value) {
  return detail::write_document(path, detail::to_document(value), true);
}

namespace detail {
// The text a writer makes, written to the file in chunks as it is made.
std::expected<void, StoreError> write_streamed(const std::filesystem::path& path,
                                               const std::function<void(core::JsonWriter&)>& write);
}  // namespace detail

// The same for a record that writes itself: `write` puts one value through
// the writer, so a large record is saved without building its document,
// nor its whole text: the text goes to the file in chunks as it is made.
template <typename Write>
  requires std::invocable<Write&, core::JsonWriter&>
std::expected<void, StoreError> write_json_atomic_with(const std::filesystem::path& path, Write&& write) {
  return detail::write_streamed(path, [&](core::JsonWriter& w) { write(w); });
}

// A missing file is an empty ledger. Lines are split on raw line feeds and
// each is checked on its own, so a torn append (even one cut inside a
// multi-byte character) costs that one line. A carriage return before the
// line feed is dropped; blank and white-space-only lines are not counted.
template <JsonReadable T = core::Json>
std::expected<LedgerRead<T>, StoreError> read_jsonl(const std::filesystem::path& path) {
  LedgerRead<T> out;
  auto skipped = detail::scan_jsonl(path, [&](core::Json&& doc) {
    auto rec = detail::from_document<T>(path, std::move(doc));
    if (!rec) return false;
    out.records.push_back(std::move(*rec));
    return true;
  });
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  out.skipped_lines = *skipped;
  return out;
}

// Replaces the ledger whole (an empty range leaves an empty file).
template <std::ranges::input_range R>
  requires JsonWritable<std::ranges::range_value_t<R>>
std::expected<void, StoreError> rewrite_jsonl(const std::filesystem::path& path, const R& records) {
  auto lines = detail::compact_lines(path, records);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return detail::replace_ledger(path, *lines);
}

// Appends the batch with one write (O_APPEND; not synced). An empty range
// touches nothing. Missing parents are created. A file whose last byte is
// not a line feed gets one before the batch, so a torn or hand-edited last
// line costs only itself.
template <std::ranges::input_range R>
  requires JsonWritable<std::ranges::range_value_t<R>>
std::expected<void, StoreError> append_jsonl_all(const std::filesystem::path& path, const R& records) {
  if (std::ranges::empty(records)) return {};
  auto lines = detail::compact_lines(path, records);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return detail::append_ledger(path, *lines);
}

}  // namespace veltrani::store::jsonio
