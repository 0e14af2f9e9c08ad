#pragma once
// One progress line on standard error for work that takes more than a moment, redrawn in place.
// Only when standard error is a terminal: a log or a pipe gets nothing.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelmo::tools {

class Progress {
 public:
  // Draws on `stream` only when it is a terminal.
  static Progress on_terminal(std::FILE* stream);
  static Progress silent() { return Progress(nullptr); }

  Progress(Progress&&) noexcept;
  Progress& operator=(Progress&&) noexcept;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // "what done/total". Nothing is drawn during the first half second, and then at most ten
  // times a second, so that quick work shows nothing and long work costs nothing.
  void update(std::string_view what, std::size_t done, std::size_t total);
  // Erases the line (before any other output).
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  explicit Progress(std::FILE* stream);

  std::FILE* stream_ = nullptr;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool drawn_ = false;
};

}  // namespace kelmo::tools
