/*
 * Assembles the log from its parts: init() opens the file writer, picks the console stream and
 * colour, reads the filter and installs one sink, then routes spdlog's default logger into emit().
 * The sink and the returned LogGuard share the writer. When the guard goes, it shuts the writer
 * down while the sink stays installed, so later events still reach the console and their file
 * lines are refused by push().
 */
#include "logging/init.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "logging/file_writer.h"
#include "logging/filter.h"
#include "logging/line.h"
#include "logging/sink.h"

namespace veltrani::logging {
namespace {

class LogSink final : public Sink {
 public:
  LogSink(Filter filter, std::FILE* console, bool colour, std::shared_ptr<FileWriter> file)
      : filter_(std::move(filter)), console_(console), colour_(colour), file_(std::move(file)) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  // One time stamp and one formatted line serve both outputs. Only the console part holds the
  // mutex; the writer has its own lock.
  void write(const Event& event) override {
    const TimePoint now = std::chrono::system_clock::now();
    Line line = format_line(now, event);
    {
      const std::string painted = colour_ ? coloured(line, event.level) : std::string();
      const std::string& text = colour_ ? painted : line.text;
      std::lock_guard lock(console_mutex_);
      std::fwrite(text.data(), 1, text.size(), console_);
      std::fflush(console_);
    }
    // Must come after the console write, because `text` refers to line.text when there is no
    // colour.
    if (file_) file_->push(now, std::move(line.text));
  }

 private:
  const Filter filter_;
  std::FILE* const console_;
  const bool colour_;
  const std::shared_ptr<FileWriter> file_;
  std::mutex console_mutex_;
};

// Libraries that log through spdlog's default logger reach our sink too.
class SpdlogBridge final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // With null_mutex the base class takes no lock, so this can run on several threads at once and
  // must keep no state of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Covers err and critical, which both fall to the default case.
    Level level = Level::Error;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      default: break;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    emit(level, name.empty() ? "spdlog" : name, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// spdlog knows one level for the whole logger, so the floor is the most verbose level of any
// target; a filter that lets nothing through leaves it off.
void bridge_spdlog(const Filter& filter) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<SpdlogBridge>());
  spdlog::level::level_enum floor = spdlog::level::off;
  if (const auto most = filter.most_verbose()) {
    switch (*most) {
      case Level::Trace: floor = spdlog::level::trace; break;
      case Level::Debug: floor = spdlog::level::debug; break;
      case Level::Info: floor = spdlog::level::info; break;
      case Level::Warn: floor = spdlog::level::warn; break;
      case Level::Error: floor = spdlog::level::err; break;
    }
  }
  logger->set_level(floor);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

LogGuard::LogGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

// The writer held so far is shut down before it is replaced; without the self check, assigning a
// guard to itself would stop its own writer.
LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

// Releasing the pointer would not be enough, since the installed sink keeps the writer alive. A
// moved-from guard holds null and does nothing.
LogGuard::~LogGuard() {
  if (writer_) writer_->shutdown();
}

LogGuard init(const std::optional<std::filesystem::path>& log_dir, bool server_mode) {
  std::shared_ptr<FileWriter> writer;
  std::string file_error;
  if (log_dir) {
    if (auto opened = open_file_writer(*log_dir))
      writer = std::move(*opened);
    else
      file_error = opened.error();
  }

  std::FILE* console = server_mode ? stdout : stderr;
  bool colour;
  if (server_mode) {
    colour = ::isatty(STDOUT_FILENO) == 1;
  } else {
    const char* no_color = std::getenv("NO_COLOR");
    colour = no_color == nullptr || *no_color == '\0';
  }

  Filter filter = env_filter();
  auto* sink = new LogSink(filter, console, colour, writer);
  // When a sink is already installed, this one is still ours to delete, and neither the bridge nor
  // the start event is repeated.
  if (!install_sink(sink)) {
    delete sink;
    return LogGuard(std::move(writer));
  }
  // The sink stays installed for the life of the process.
  bridge_spdlog(filter);

  // Told only now, because the sink must be installed for the event to arrive; file_error has been
  // kept for this.
  if (log_dir) {
    const std::string dir = log_dir->string();
    if (writer)
      info("logging", "diagnostic log", {{"dir", dir}});
    else
      warn("logging", "the diagnostic log file could not be opened; logging to the console only",
           {{"dir", dir}, {"error", file_error}});
  }
  return LogGuard(std::move(writer));
}

}  // namespace veltrani::logging
