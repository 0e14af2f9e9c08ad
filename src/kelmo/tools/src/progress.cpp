/*
 * Keeps one status line on a terminal, redrawn in place and wiped when the work ends. With a null
 * stream update() and clear() return at once, so callers report progress without asking whether it
 * is shown. drawn_ records that a line stands there; moves hand it over, so one object wipes it.
 */
#include "kelmo/tools/progress.h"

#include <unistd.h>

namespace kelmo::tools {

namespace {
constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(100);
}  // namespace

Progress Progress::on_terminal(std::FILE* stream) {
  if (stream == nullptr || ::isatty(::fileno(stream)) != 1) return silent();
  return Progress(stream);
}

Progress::Progress(std::FILE* stream) : stream_(stream), start_(Clock::now()) {}

Progress::Progress(Progress&& other) noexcept
    : stream_(other.stream_),
      start_(other.start_),
      last_draw_(other.last_draw_),
      drawn_(other.drawn_) {
  // The source goes silent, so its destructor does not erase the line this object now owns.
  other.stream_ = nullptr;
  other.drawn_ = false;
}

Progress& Progress::operator=(Progress&& other) noexcept {
  if (this != &other) {
    // A line already drawn is wiped while its stream is still known.
    clear();
    stream_ = other.stream_;
    start_ = other.start_;
    last_draw_ = other.last_draw_;
    drawn_ = other.drawn_;
    other.stream_ = nullptr;
    other.drawn_ = false;
  }
  return *this;
}

Progress::~Progress() { clear(); }

void Progress::update(std::string_view what, std::size_t done, std::size_t total) {
  if (stream_ == nullptr) return;
  const auto now = Clock::now();
  if (now - start_ < kQuietStart) return;
  // The first draw skips this limit.
  if (drawn_ && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  drawn_ = true;
  std::string line(what);
  if (total > 0) {
    line += " " + std::to_string(done) + "/" + std::to_string(total);
    // Rounds down: 2 of 3 shows 66%.
    line += " (" + std::to_string(done * 100 / total) + "%)";
  } else {
    line += "...";
  }
  // Carriage return and erase-line: the line is redrawn in place.
  std::fprintf(stream_, "\r\033[K%s", line.c_str());
  std::fflush(stream_);
}

void Progress::clear() {
  if (stream_ == nullptr || !drawn_) return;
  std::fputs("\r\033[K", stream_);
  std::fflush(stream_);
  drawn_ = false;
}

}  // namespace kelmo::tools
