// The servers the chat bench drives, each run in a process of its own so
// that its resident memory is its alone. Each prints its address on the
// first line of stdout, answers each command line on stdin with "ok", and
// stops when stdin closes.
//
// core: the core service over a data folder of `sessions` sessions named
// s000, s001, ... and one named "warm", every session's model an engine of
// its own that plays scripts at once: first a turn of four steps that list
// the session's attachments ("ls") and a fifth that says kHeldText and then
// waits, then `rounds` turns of four such steps and a closing reply. The warm
// session plays `rounds` + 1 of the latter, and each session of `growing`
// (written into the data folder beforehand) `growing_turns` of them. Prints
// "PORT TOKEN". Command "cancel" aborts every running turn; "cpu" answers
// "ok SECONDS", the CPU time (user and system) the process has spent.
//
// bare: the platform server alone, with no core: POST /bare/chat answers
// {"ok":true}; GET /bare/{id}/stream sends the frames of `frames_file`
// (written by write_frames) as a server-sent event stream; GET
// /bare/{id}/held sends all but the last kHeldBack of them, then waits for
// the command "release". Prints "PORT".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrani::bench::chat {

inline constexpr const char* kHeldText = "Still working through your notes";
inline constexpr std::size_t kHeldBack = 3;

// s000, s001, ...
std::string session_name(int i);

int serve_core(const std::filesystem::path& data, int sessions, int rounds, std::size_t threads,
               const std::vector<std::string>& growing, int growing_turns);
// `session_file` empty: the bare server. Otherwise the floor server, which
// also saves those bytes as the session's file in `folder`, durably as the
// store does, once before answering the POST and once before the last frame:
// the two saves every turn makes, with none of the turn's other work.
int serve_bare(const std::filesystem::path& frames_file, std::size_t threads,
               const std::filesystem::path& session_file, const std::filesystem::path& folder);

// Frames as whole server-sent events, each "event: ...\n\n" with its bytes.
bool write_frames(const std::filesystem::path& file, const std::vector<std::string>& frames);

}  // namespace veltrani::bench::chat
