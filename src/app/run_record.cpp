// The record of a dialogue run: one JSON line per run for the run log.
#include "app/run_record.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/outside_text.hpp"

namespace nivra {

std::string Iso8601(const std::tm& local, int utc_offset_minutes) {
  // The sign is printed on its own, so hours and minutes are taken from the absolute offset: -210
  // gives "-03:30". Dividing the signed value would put a second minus before the hours and
  // another before the minutes.
  const int offset = std::abs(utc_offset_minutes);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                utc_offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

std::string JsonText(std::string_view text) {
  const std::string shown = platform::EscapeText(text);
  std::string json = "\"";
  for (const char c : shown) {
    // The backslashes that EscapeText itself writes are escaped here too, so a control byte shown
    // as \x07 stands in the line as \\x07 and a JSON reader gets the visible text \x07 back.
    if (c == '"' || c == '\\') json += '\\';
    json += c;
  }
  json += '"';
  return json;
}

namespace {

// The fields of one JSON object, in the order they are added.
class JsonObject {
 public:
  // Puts `value` in as it stands, so it must already be valid JSON: a number, null, a quoted text
  // or a closed object. The key is not escaped either.
  JsonObject& Raw(std::string_view key, std::string_view value) {
    // `text_` starts as "{", so a length of 1 means that no field has been added yet and no comma
    // is due.
    text_ += text_.size() > 1 ? ",\"" : "\"";
    text_.append(key);
    text_ += "\":";
    text_.append(value);
    return *this;
  }
  JsonObject& Text(std::string_view key, std::string_view value) {
    return Raw(key, JsonText(value));
  }
  JsonObject& TextOrNull(std::string_view key, const std::optional<std::string>& value) {
    return Raw(key, value ? JsonText(*value) : "null");
  }
  // Unsigned only: a negative number would wrap to a huge one here, so signed values such as the
  // status go through Raw with std::to_string.
  JsonObject& Number(std::string_view key, std::uint64_t value) {
    return Raw(key, std::to_string(value));
  }
  std::string Close() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

}  // namespace

std::string RunRecordLine(const RunReport& run, std::string_view secret) {
  // Masking works on the raw text, before JsonText escapes it. The other way round, a secret
  // holding a quote or a backslash would no longer match.
  const auto masked = [secret](std::string_view text) {
    return platform::MaskSecret(text, secret);
  };
  const auto masked_or_null = [&](const std::string& text) -> std::optional<std::string> {
    if (text.empty()) return std::nullopt;
    return masked(text);
  };
  JsonObject record;
  record.Text("start", Iso8601(run.start, run.start_offset_minutes))
      .Text("end", Iso8601(run.end, run.end_offset_minutes))
      .Raw("end_unix", std::to_string(run.end_unix_ms / 1000))
      .Number("duration_ms", run.duration_ms)
      .Text("port", masked(run.port))
      .TextOrNull("device", masked_or_null(run.device))
      .Text("command", masked(run.command))
      .Raw("status", std::to_string(run.status))
      .Text("outcome", run.outcome)
      .TextOrNull("reason", masked_or_null(run.reason));
  if (run.list_file.empty()) {
    record.Raw("list", "null");
  } else {
    // The inner object is closed first and then added with Raw, as Text would quote it and turn
    // the object into a string.
    JsonObject list;
    list.Text("file", run.list_file)
        .Text("result", run.list_written ? "written" : "kept")
        .Number("bytes", run.list_bytes)
        .Number("lines", run.list_lines)
        .TextOrNull("archived", run.archived);
    record.Raw("list", list.Close());
  }
  JsonObject errors;
  errors.Number("breaks", run.line_errors.breaks)
      .Number("framing", run.line_errors.framing)
      .Number("parity", run.line_errors.parity)
      .Number("overruns", run.line_errors.overruns);
  record.Raw("line_errors", errors.Close()).Text("version", run.version);
  return record.Close() + "\n";
}

}  // namespace nivra
