// The metrics of the last run, in the Prometheus text exposition format.
#include "app/run_metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/outside_text.hpp"

namespace nivra {

namespace {

constexpr std::string_view kLastSuccess = "nivra_run_last_success_timestamp_seconds";

// "1767418755.123": milliseconds as seconds with their three decimals.
std::string Seconds(std::int64_t ms) {
  const bool negative = ms < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ms) : ms;
  char text[40];
  std::snprintf(text, sizeof text, "%s%llu.%03llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000),
                static_cast<unsigned long long>(magnitude % 1000));
  return text;
}

// The labels by which the last success is carried over: the port as given and the command.
std::string PortAndCommand(const RunReport& run, std::string_view secret) {
  return "port=" + LabelValue(platform::MaskSecret(run.port, secret)) +
         ",command=" + LabelValue(platform::MaskSecret(run.command, secret));
}

// Every series also names the device the run opened or tried to, when it got that far: devices
// that all open the same port (one unit per device, each mapping COM1) stay apart where a
// collector reads the files of all of them.
std::string Labels(const RunReport& run, std::string_view secret) {
  std::string labels = PortAndCommand(run, secret);
  if (!run.device.empty()) {
    labels += ",device=" + LabelValue(platform::MaskSecret(run.device, secret));
  }
  return labels;
}

// Parses "123.456" (seconds) into milliseconds.
std::optional<std::int64_t> ParseSeconds(std::string_view text) {
  std::int64_t whole = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (whole > std::numeric_limits<std::int64_t>::max() / 10000) return std::nullopt;
    whole = whole * 10 + (text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  std::int64_t ms = whole * 1000;
  if (i < text.size() && text[i] == '.') {
    std::int64_t scale = 100;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ms += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  return i == text.size() ? std::optional<std::int64_t>(ms) : std::nullopt;
}

class Exposition {
 public:
  Exposition(std::string labels) : labels_(std::move(labels)) {}
  void Family(std::string_view name, std::string_view help, std::string_view value,
              std::string_view more_labels = {}) {
    text_ += "# HELP ";
    text_.append(name).append(" ").append(help).append("\n# TYPE ");
    text_.append(name).append(" gauge\n");
    text_.append(name).append("{").append(labels_).append(more_labels).append("} ");
    text_.append(value).append("\n");
  }
  const std::string& Text() const { return text_; }

 private:
  std::string labels_;
  std::string text_;
};

}  // namespace

std::string LabelValue(std::string_view text) {
  // The same escapes as a JSON string's, which the format's label values share.
  return JsonText(text);
}

std::string MetricsText(const RunReport& run, std::optional<std::int64_t> last_success_ms,
                        std::string_view secret) {
  if (run.status == 0) last_success_ms = run.end_unix_ms;
  Exposition out(Labels(run, secret));
  out.Family("nivra_run_status", "Exit status of the last run (0: the device answered).",
             std::to_string(run.status));
  out.Family("nivra_run_outcome", "The last run's outcome, named by its label.", "1",
             ",outcome=" + LabelValue(run.outcome));
  out.Family("nivra_run_end_timestamp_seconds", "When the last run ended (Unix time).",
             Seconds(run.end_unix_ms));
  out.Family(kLastSuccess, "When a run last ended with status 0 (Unix time; 0: never).",
             Seconds(last_success_ms.value_or(0)));
  out.Family("nivra_run_duration_seconds", "How long the last run took.",
             Seconds(static_cast<std::int64_t>(run.duration_ms)));
  if (!run.list_file.empty()) {
    const std::string file = ",file=" + LabelValue(run.list_file);
    out.Family("nivra_list_bytes", "The bytes received for the last run's list.",
               std::to_string(run.list_bytes), file);
    out.Family("nivra_list_lines", "The lines received for the last run's list.",
               std::to_string(run.list_lines), file);
    out.Family("nivra_list_written", "Whether the last run wrote its list (0: the old one stays).",
               run.list_written ? "1" : "0", file);
  }
  return out.Text();
}

std::optional<std::int64_t> LastSuccessIn(std::string_view previous, const RunReport& run,
                                          std::string_view secret) {
  // The series of the same port and command, whatever device it named.
  const std::string series = std::string(kLastSuccess) + "{" + PortAndCommand(run, secret);
  std::size_t at = 0;
  while (at < previous.size()) {
    std::size_t end = previous.find('\n', at);
    if (end == std::string_view::npos) end = previous.size();
    const std::string_view line = previous.substr(at, end - at);
    const std::string_view rest = line.substr(std::min(series.size(), line.size()));
    std::size_t value = std::string_view::npos;
    if (line.substr(0, series.size()) == series && !rest.empty()) {
      if (rest.substr(0, 2) == "} ") {
        value = 2;
      } else if (rest.substr(0, 8) == ",device=") {
        // The device's value is a quoted label value: its end is the last "} " of the line.
        const std::size_t close = rest.rfind("} ");
        if (close != std::string_view::npos) value = close + 2;
      }
    }
    if (value != std::string_view::npos) {
      const std::optional<std::int64_t> ms = ParseSeconds(rest.substr(value));
      if (ms && *ms > 0) return ms;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace nivra
