#include "netport/network_port.hpp"

#include <algorithm>
#include <cctype>

namespace nivra::netport {
namespace {

constexpr std::string_view kSchemeEnd = "://";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The URL without the blanks around it and without a trailing comment.
std::string_view Trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != ';') ++end;
  // Whatever follows the URL must be blanks and then a comment, or nothing.
  std::size_t rest = end;
  while (rest < text.size() && IsBlank(text[rest])) ++rest;
  if (rest < text.size() && text[rest] != ';') return {};
  return text.substr(begin, end - begin);
}

std::optional<std::uint16_t> ParsePortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool IsHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string NetworkPort::Url() const {
  std::string url = protocol == NetworkProtocol::kRfc2217 ? "rfc2217://" : "socket://";
  if (host.find(':') != std::string::npos) {
    url += "[" + host + "]";
  } else {
    url += host;
  }
  return url + ":" + std::to_string(port);
}

bool IsNetworkUrl(std::string_view target) {
  const std::size_t end = target.find(kSchemeEnd);
  if (end == std::string_view::npos || end == 0) return false;
  std::size_t begin = 0;
  while (begin < end && IsBlank(target[begin])) ++begin;
  if (begin == end) return false;
  for (std::size_t i = begin; i < end; ++i) {
    if (std::isalnum(static_cast<unsigned char>(target[i])) == 0) return false;
  }
  return true;
}

bool IsAddressLiteral(std::string_view host) {
  if (host.empty()) return false;
  // The URL's brackets allow only hex digits, colons and dots in an IPv6 address.
  if (host.find(':') != std::string_view::npos) {
    for (char c : host) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    }
    return true;
  }
  int parts = 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(host.find('.', begin), host.size());
    const std::string_view part = host.substr(begin, end - begin);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) return false;
    if (end == host.size()) break;
    begin = end + 1;
  }
  return parts == 4;
}

std::optional<NetworkPort> ParseNetworkPort(std::string_view target) {
  const std::string_view url = Trimmed(target);
  const std::size_t scheme_end = url.find(kSchemeEnd);
  if (scheme_end == std::string_view::npos) return std::nullopt;
  NetworkPort result;
  const std::string scheme = Lower(url.substr(0, scheme_end));
  if (scheme == "socket") {
    result.protocol = NetworkProtocol::kRaw;
  } else if (scheme == "rfc2217") {
    result.protocol = NetworkProtocol::kRfc2217;
  } else {
    return std::nullopt;
  }

  std::string_view rest = url.substr(scheme_end + kSchemeEnd.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // "host:port/" is common
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        return std::nullopt;
      }
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostCharacter(c)) return std::nullopt;
    }
  }
  const std::optional<std::uint16_t> number = ParsePortNumber(port);
  if (!number) return std::nullopt;
  result.host = std::string(host);
  result.port = *number;
  return result;
}

}  // namespace nivra::netport
