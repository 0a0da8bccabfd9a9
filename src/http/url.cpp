/*
 * Checks and rewrites URL and header text by plain scans, without fully parsing a URL. The
 * functions share no state and do not call each other. hasScheme and redactedURL search raw text
 * for "://", while the two redirect checks compare parts already split out.
 */
#include "http/url.h"

#include <algorithm>

#include "base/ascii.h"

namespace zorvik::http {

bool hasScheme(std::string_view url) {
  const auto end = url.find("://");
  if (end == std::string_view::npos || end == 0)
    return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = url[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other))
      return false;
  }
  return true;
}

std::string redactedURL(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    return std::string(url);
  const auto authStart = schemeEnd + 3;
  // Stopping here keeps an "@" in a path or query from being taken for the user part's end.
  const auto authEnd = std::min(url.find_first_of("/?#", authStart), url.size());
  const auto at = url.substr(0, authEnd).rfind('@');
  if (at == std::string_view::npos || at < authStart)
    return std::string(url);
  // A user part without a password may itself be the credential (a token
  // given as "https://TOKEN@host"), so all of it is hidden then.
  const auto colon = url.substr(0, at).find(':', authStart);
  std::string out(url.substr(0, colon == std::string_view::npos ? authStart : colon + 1));
  out += "***";
  out += url.substr(at);
  return out;
}

bool mayCarryAuthorization(const Origin& first, const Origin& next) {
  return equalsIgnoringAsciiCase(first.Scheme, next.Scheme) &&
         equalsIgnoringAsciiCase(first.Host, next.Host) && first.Port == next.Port;
}

bool mayFollowRedirect(std::string_view fromScheme, std::string_view toScheme) {
  return !(equalsIgnoringAsciiCase(fromScheme, "https") &&
           !equalsIgnoringAsciiCase(toScheme, "https"));
}

bool validHeaderValue(std::string_view value) {
  for (const char ch : value) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the test below.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return false;
  }
  return true;
}

}  // namespace zorvik::http
