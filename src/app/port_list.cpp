#include "app/port_list.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "netport/network_port.hpp"
#include "platform/outside_text.hpp"

namespace nivra {

namespace {

constexpr char kPortsSection[] = "PORTS";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Escaped text as a value: as it stands when it is one plain word, else quoted.
std::string Quote(const std::string& escaped, bool plain) {
  return plain && !escaped.empty() && escaped.find(' ') == std::string::npos
             ? escaped
             : "\"" + escaped + "\"";
}

// Outside text as a value, escaped as every outside text is.
std::string Value(const std::string& text) {
  const std::string escaped = platform::EscapeText(text, platform::Quoting::kQuoted);
  return Quote(escaped, escaped == text);
}

// A holder's name inside open=: its own separators escaped too, so that no name can make the
// field show a holder that is not there.
std::string HolderName(const std::string& name) {
  std::string shown;
  for (const char c : platform::EscapeText(name, platform::Quoting::kQuoted)) {
    if (c == '(' || c == ')' || c == ',') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

void AddField(std::string& line, const char* key, const std::string& value) {
  if (value.empty()) return;
  line += ' ';
  line += key;
  line += '=';
  line += Value(value);
}

std::string ComList(const std::vector<std::uint32_t>& numbers) {
  if (numbers.empty()) return "-";
  std::string text;
  for (std::uint32_t n : numbers) text += (text.empty() ? "COM" : ",COM") + std::to_string(n);
  return text;
}

// The open= value, already escaped and quoted where it must be.
std::string Holders(const platform::SerialPortInfo& port) {
  if (!port.holders_known) return "unknown";
  if (port.holders.empty()) return port.holders_unseen ? "none-seen" : "no";
  std::string text;
  for (const platform::PortHolder& holder : port.holders) {
    if (!text.empty()) text += ',';
    text += (holder.name.empty() ? "?" : HolderName(holder.name)) + "(" +
            std::to_string(holder.pid) + ")";
  }
  return Quote(text, text.find('\\') == std::string::npos);
}

// The COM name a Windows port is opened by: its number, or 0 when it is no "COM<n>".
std::uint32_t ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return 0;
  if ((name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return 0;
  std::uint32_t number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!IsDigit(name[i])) return 0;
    number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  return number;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Leading zeros aside, the longer run is the larger number.
      std::size_t si = i;
      std::size_t sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

std::vector<PortMapping> ReadPortMappings(const platform::ProfileSnapshot& settings) {
  std::vector<PortMapping> mappings;
  for (std::uint32_t n = 1; n <= kHighestComNumber; ++n) {
    std::string target = settings.Read(kPortsSection, "COM" + std::to_string(n));
    if (!target.empty()) mappings.push_back({n, std::move(target)});
  }
  return mappings;
}

std::vector<PortMapping> ReadUnusedPortMappings(const platform::ProfileSnapshot& settings) {
  std::vector<PortMapping> mappings;
  for (std::uint32_t n = kHighestComNumber + 1; n <= kHighestMappingKey; ++n) {
    std::string target = settings.Read(kPortsSection, "COM" + std::to_string(n));
    if (!target.empty()) mappings.push_back({n, std::move(target)});
  }
  return mappings;
}

std::vector<std::string> MappedDevices(const std::vector<PortMapping>& mappings,
                                       bool open_by_com_name) {
  std::vector<std::string> devices;
  if (open_by_com_name) return devices;
  for (const PortMapping& mapping : mappings) {
    if (netport::IsNetworkUrl(mapping.target)) continue;
    if (std::find(devices.begin(), devices.end(), mapping.target) == devices.end()) {
      devices.push_back(mapping.target);
    }
  }
  return devices;
}

std::vector<std::string> PortListLines(const std::vector<platform::SerialPortInfo>& ports,
                                       const std::vector<PortMapping>& mappings,
                                       bool open_by_com_name,
                                       const std::vector<PortMapping>& unused) {
  // What each COM number opens.
  std::map<std::uint32_t, std::string> targets;
  for (const PortMapping& mapping : mappings) targets[mapping.number] = mapping.target;
  const auto target_of = [&](std::uint32_t n) -> std::string {
    const auto it = targets.find(n);
    if (it != targets.end() && netport::IsNetworkUrl(it->second)) return it->second;
    if (open_by_com_name) return "COM" + std::to_string(n);
    return it != targets.end() ? it->second : "/dev/ttyS" + std::to_string(n - 1);
  };

  std::vector<const platform::SerialPortInfo*> sorted;
  for (const auto& port : ports) sorted.push_back(&port);
  std::sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) {
    if (open_by_com_name) {
      const std::uint32_t na = ComNumber(a->device);
      const std::uint32_t nb = ComNumber(b->device);
      if (na != nb) return na < nb;
    }
    return NaturalLess(a->device, b->device);
  });

  std::vector<std::string> lines;
  for (const platform::SerialPortInfo* port : sorted) {
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t n = 1; n <= kHighestComNumber; ++n) {
      const std::string target = target_of(n);
      const bool reaches =
          open_by_com_name
              ? ComNumber(target) == n && ComNumber(port->device) == n
              : target == port->device || std::find(port->known_as.begin(), port->known_as.end(),
                                                    target) != port->known_as.end();
      if (reaches) numbers.push_back(n);
    }
    std::string line = Value(port->device) + " com=" + ComList(numbers);
    if (!port->listed) line += port->exists ? " mapped-only" : " missing";
    AddField(line, "description", port->description);
    AddField(line, "driver", port->driver);
    if (!port->usb_vendor_id.empty()) {
      AddField(line, "usb", port->usb_vendor_id + ":" + port->usb_product_id);
    }
    AddField(line, "manufacturer", port->manufacturer);
    AddField(line, "product", port->product);
    AddField(line, "serial", port->serial_number);
    for (const std::string& name : port->stable_names) {
      AddField(line, name.find("/by-path/") != std::string::npos ? "by-path" : "by-id", name);
    }
    if (port->exists) line += " open=" + Holders(*port);
    lines.push_back(std::move(line));
  }
  for (const PortMapping& mapping : mappings) {
    if (!netport::IsNetworkUrl(mapping.target)) continue;
    lines.push_back(Value(mapping.target) + " com=COM" + std::to_string(mapping.number) +
                    " network");
  }
  if (lines.empty()) lines.emplace_back(kNoPortsLine);
  for (const PortMapping& mapping : unused) {
    const std::string name = "COM" + std::to_string(mapping.number);
    lines.push_back(Value(mapping.target) + " unused=" + name + " why=\"port numbers go up to " +
                    std::to_string(kHighestComNumber) + ": a run refuses " + name + "\"");
  }
  return lines;
}

}  // namespace nivra
