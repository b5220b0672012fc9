#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_record.hpp"

namespace nivra {

// The last run in the Prometheus text exposition format, for a textfile collector: its exit
// status, its outcome, when it ended, when a run last succeeded, how long it took and, for a
// list, the list's bytes and lines; every series labelled with the port as given, the command
// and, when the run got to a port, its device. `last_success_ms` is the previous success carried
// over from the file's earlier content (LastSuccessIn); a run that succeeds puts its own end there.
// Texts have `secret` masked.
std::string MetricsText(const RunReport& run, std::optional<std::int64_t> last_success_ms,
                        std::string_view secret);

// The time of the last success (Unix milliseconds) that `previous`, an earlier MetricsText of
// the same port and command, holds, whatever device it named; none when it holds none for them.
std::optional<std::int64_t> LastSuccessIn(std::string_view previous, const RunReport& run,
                                          std::string_view secret);

// `text` as a label value between double quotes: escaped as every outside text is, then the
// backslashes, double quotes and line ends escaped as the format wants.
std::string LabelValue(std::string_view text);

}  // namespace nivra
