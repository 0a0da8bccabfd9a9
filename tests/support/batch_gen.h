// Generated payout batch files for the tests that compare ways of reading
// them: mostly well-formed batches whose tokens reach the corners of the
// reader (numbers at the bounds of their plain form, escapes, invalid UTF-8,
// keys in any order, white space anywhere), now and then one that breaks a
// rule; and mutants of them. Deterministic for a seed. Header only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"

namespace zorvik::test {

// Number texts at the bounds: of the plain form (1e-6, 1e21), of exact
// integers (2^53), of 15 and 16 significant digits, subnormals, zeros,
// exponents, and texts that are no JSON number or too large.
inline const std::vector<std::string_view> kBoundaryNumbers = {"0",
                                                               "-0",
                                                               "0.0",
                                                               "-0.0",
                                                               "1",
                                                               "100",
                                                               "0.1",
                                                               "12.75",
                                                               "-0.5",
                                                               "10.50",
                                                               "1.0",
                                                               "0.000001",
                                                               "0.0000010",
                                                               "0.0000009",
                                                               "0.00000123",
                                                               "0.000000999999999999999",
                                                               "1e-6",
                                                               "1E-6",
                                                               "1e-7",
                                                               "1.5e-10",
                                                               "1.2345e-7",
                                                               "0.0000012345678901234567",
                                                               "100000000000000000000",
                                                               "1000000000000000000000",
                                                               "999999999999999000000",
                                                               "999999999999999900000",
                                                               "123456789012345680000",
                                                               "123456789012345678901",
                                                               "1e21",
                                                               "1e+21",
                                                               "1E21",
                                                               "9.999999999999999e20",
                                                               "9007199254740992",
                                                               "9007199254740993",
                                                               "9007199254740991",
                                                               "123456789012345",
                                                               "1234567890123456",
                                                               "12345678901234567",
                                                               "0.123456789012345",
                                                               "0.1234567890123456",
                                                               "1.23456789012345",
                                                               "12345678901234.5",
                                                               "123456789012345.6",
                                                               "99999999999999.9",
                                                               "999999999999999",
                                                               "9999999999999999",
                                                               "5e-324",
                                                               "4.9e-324",
                                                               "2e-324",
                                                               "2.2250738585072014e-308",
                                                               "2.225073858507201e-308",
                                                               "1.7976931348623157e+308",
                                                               "1e308",
                                                               "1e309",
                                                               "1e400",
                                                               "-1e400",
                                                               "1e-400",
                                                               "-1e-400",
                                                               "0e0",
                                                               "-0e-0",
                                                               "29076.948400000005",
                                                               "0.30000000000000004",
                                                               "01",
                                                               "-01",
                                                               "1.",
                                                               ".5",
                                                               "-",
                                                               "1e",
                                                               "1e+",
                                                               "00",
                                                               "1.5e",
                                                               "+1",
                                                               "1..2",
                                                               "1e5e5",
                                                               "0x10",
                                                               "-1",
                                                               "-0.000001",
                                                               "-12.5",
                                                               "3",
                                                               "65536.25"};

// Provider ID pieces, as they stand in the file: plain text, bytes the form
// escapes, escapes the reader unescapes, UTF-8 valid and not, and pieces that
// look like the file's own structure.
inline const std::vector<std::string_view> kIDPieces = {"prov-",
                                                        "a",
                                                        "Z9",
                                                        "<",
                                                        ">",
                                                        "&",
                                                        "\\\"",
                                                        "\\\\",
                                                        "\\/",
                                                        "/",
                                                        "\\u003c",
                                                        "\\u0041",
                                                        "\\ud83d\\ude00",
                                                        "\\u2028",
                                                        "\xe2\x80\xa8",
                                                        "\xe2\x80\xa9",
                                                        "\xc3\xa9",
                                                        "\xef\xbf\xbd",
                                                        "\xff",
                                                        "\x80",
                                                        "\xed\xa0\x80",
                                                        "\xf4\x90\x80\x80",
                                                        "\xc0\xaf",
                                                        "\x7f",
                                                        "\\n",
                                                        "\\t",
                                                        "\\b",
                                                        "\\u0000",
                                                        "\\u001f",
                                                        "}",
                                                        ",",
                                                        "}, {",
                                                        "},",
                                                        "{",
                                                        "]",
                                                        " ",
                                                        ":",
                                                        "'",
                                                        "\\ud800",
                                                        "\\udc00",
                                                        "\x01",
                                                        "\\x",
                                                        "\\u12"};

// All randomness comes from rng_, so a seed fixes the results only for the same calls with the
// same arguments in the same order; one more draw anywhere changes everything generated after it.
// batch() assembles the file text from item(), which takes its values from id() and number(),
// while space() puts white space between tokens. mutate() knows nothing of that structure and
// works on any text, but it moves the same engine on.
class BatchGen {
 public:
  explicit BatchGen(std::uint64_t seed) : rng_(seed) {}

  // A batch of up to `maxLines` payouts. `arrayAt` is set to the offset of
  // the payouts' '['.
  std::string batch(std::size_t maxLines, std::size_t& arrayAt) {
    // The array is built apart from the members around it, so its start in the final text is
    // simply the length of what stands before it. Its draws therefore come before those for the
    // root and the epoch.
    std::string payouts = "[" + space();
    // below() leaves out its bound, so the + 1 makes maxLines itself possible. With n = 0 the
    // array holds white space at most, unless the stray comma below is added.
    const std::size_t n = below(maxLines + 1);
    for (std::size_t i = 0; i < n; ++i) {
      // Commas go in front of every item but the first, so the loop itself leaves none at the end.
      if (i > 0)
        payouts += "," + space();
      payouts += item();
      payouts += space();
    }
    // One batch in 40 gets a comma with nothing after it. This does not depend on n, so an empty
    // array can become "[,]".
    if (chance(40))
      payouts += "," + space();  // a trailing comma
    payouts += "]";
    // One hex digit repeated 64 times: a draw of 10 gives 64 times 'a'. It has the shape of a root
    // but is not computed from the payouts, so a caller that needs the digest of the lines has to
    // work it out itself.
    std::string root = "\"" + std::string(64, "0123456789abcdef"[below(16)]) + "\"";
    std::string text = "{" + space();
    // Drawn once and tested twice below, so that the root appears exactly once: ahead of the
    // payouts in seven batches of eight, after them in the eighth.
    const bool rootLast = chance(8);
    // One batch in 30 has no epoch at all; in the others it lies between 0 and 999.
    if (!chance(30))
      text += "\"epoch\":" + space() + std::to_string(below(1000)) + "," + space();
    // A member ahead of the payouts brings its own comma behind it, so leaving it out leaves no
    // stray comma.
    if (!rootLast)
      text += "\"root\":" + space() + root + "," + space();
    text += "\"payouts\":" + space();
    // This must stay between the key and the array: after the colon and its white space, before
    // the payouts are added, so that text[arrayAt] is the '['. Without white space and with a
    // one-digit epoch, the epoch part ends at 11, the root part at 85 and "payouts": at 95, so
    // arrayAt is 95.
    arrayAt = text.size();
    text += payouts;
    // Here the comma comes first, since the root follows the array instead of standing ahead of
    // it.
    if (rootLast)
      text += "," + space() + "\"root\":" + space() + root;
    text += space() + "}" + space();
    return text;
  }

  // `text` with one change: a byte replaced, inserted or removed, a run
  // repeated, or the text cut short.
  std::string mutate(std::string text) {
    // Characters that carry meaning in the file (quote, backslash, punctuation, white space, parts
    // of numbers) and one byte that is never valid UTF-8, so that one change is likely to matter.
    // The \xff has to stay last or be split off, because a hex escape takes in every hex digit
    // that follows it.
    static constexpr std::string_view kBytes = "\"\\,{}[]: \n0-e.5\xff";
    // An empty text has no byte to replace or erase and comes back as it is.
    if (text.empty())
      return text;
    // From 0 to size - 1, so an existing byte always stands at this offset: an insertion lands
    // before it, never behind the last one.
    const std::size_t at = below(text.size());
    switch (below(5)) {
      case 0:
        // The byte drawn can equal the one already there, so a mutant may be the same as its
        // input. Callers must not count on a difference.
        text[at] = kBytes[below(kBytes.size())];
        break;
      case 1:
        text.insert(at, 1, kBytes[below(kBytes.size())]);
        break;
      case 2:
        text.erase(at, 1);
        break;
      case 3:
        // Repeats 0 to 39 bytes right where they stand, fewer when the text ends sooner. With
        // "abcdef", at = 2 and a length of 3, "cde" is put in before itself and gives "abcdecdef".
        text.insert(at, text.substr(at, below(40)));
        break;
      default:
        // Keeps the first `at` bytes, so at least one is lost; at = 0 leaves an empty text.
        text.resize(at);
        break;
    }
    return text;
  }

  // A number token.
  std::string number() {
    // Two of the seven draws go to the boundary table and one to each other form; 6 falls to the
    // default. As the table also holds texts that are no JSON numbers, the token returned need not
    // be valid.
    switch (below(7)) {
      case 0:
      case 1:
        return std::string(kBoundaryNumbers[below(kBoundaryNumbers.size())]);
      case 2: {  // a plain decimal of up to 17 digits, the point anywhere
        std::string digits;
        const std::size_t n = 1 + below(17);
        for (std::size_t i = 0; i < n; ++i)
          digits += static_cast<char>('0' + below(10));
        // The point may stand before the first digit (0) or behind the last (n); the latter gives
        // an integer without a point.
        const std::size_t point = below(n + 1);
        std::string t = chance(20) ? "-" : "";
        std::string whole = digits.substr(0, point);
        // JSON allows no leading zeros. When there are only zeros, or no digits at all, the search
        // gives npos, erase() clears the string and the next line puts a single "0" in its place.
        whole.erase(0, whole.find_first_not_of('0'));
        t += whole.empty() ? "0" : whole;
        // Up to six more zeros go in behind the point, which takes small values below 1e-6. Digits
        // "00123" with point 3 and two zeros give whole "1" and fraction "00" + "23", so "1.0023";
        // digits "12" with point 0 and six zeros give "0.00000012".
        if (point < n)
          t += "." + std::string(below(7), '0') + digits.substr(point);
        return t;
      }
      case 3: {  // an amount as producers write them
        // The second number is not padded: a draw of 5 is written ".5", not ".0005". Trailing
        // zeros can occur, as in "12.50".
        return std::to_string(below(100000)) + "." + std::to_string(below(10000));
      }
      case 5: {  // a total as a double sums two of them: mostly 16 or 17 digits
        // Amounts with three decimals up to 99999.999 or with four up to 9999.9999. Most have no
        // exact double, so their sum shows the rounding: 100/1000 + 2000/10000 is 0.1 + 0.2 and
        // gives 0.30000000000000004.
        const auto amount = [&] {
          return static_cast<double>(below(100000000)) /
                 static_cast<double>(below(2) ? 1000 : 10000);
        };
        std::string t;
        (void)json::appendNumber(t, amount() + amount());
        return t;
      }
      case 4: {  // the shortest form of any double but NaN and the infinities
        double v = 0;
        // Any 64 bits are taken as a double, which reaches subnormals, -0 and both ends of the
        // range. Infinities and NaN are the patterns whose exponent bits are all set, one in 2048,
        // so the loop seldom draws again.
        do {
          const std::uint64_t bits = rng_();
          // Copying the bytes is the defined way to read an integer's bits as a double; a pointer
          // cast would break the aliasing rules.
          std::memcpy(&v, &bits, sizeof v);
        } while (!std::isfinite(v));
        std::string t;
        (void)json::appendNumber(t, v);
        return t;
      }
      default: {  // exponent forms
        // Digits from 0 to 999 with an exponent from 0 to 329 go past both ends of a double:
        // 999e329 is too large, and 1e-329 lies below the smallest subnormal and rounds to zero.
        return std::to_string(below(1000)) + (chance(50) ? "e" : "E") +
               (chance(50)   ? "-"
                : chance(50) ? "+"
                             : "") +
               std::to_string(below(330));
      }
    }
  }

  // A provider ID token, quotes included.
  std::string id() {
    if (chance(50))
      return "\"prov-" + std::to_string(below(1000000)) + "\"";
    std::string t = "\"";
    // No piece, and so the empty ID "", is one of the five outcomes.
    const std::size_t n = below(5);
    for (std::size_t i = 0; i < n; ++i)
      t += kIDPieces[below(kIDPieces.size())];
    return t + "\"";
  }

 private:
  // The test for 0 avoids a division by zero, and in that case nothing is drawn. The remainder is
  // used instead of a standard distribution, whose results may differ between libraries, while the
  // engine's numbers are fixed by the standard. Its slight lean towards small values does not show
  // at bounds this far below 2^64.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  // True once in `oneIn` calls on average, so a larger argument means a rarer event: chance(200)
  // is one in 200, not a percentage.
  bool chance(unsigned oneIn) { return below(oneIn) == 0; }

  std::string space() {
    // The empty entry stands three times, so three gaps in eight get no white space. The others
    // use only the four characters JSON allows between tokens.
    static constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n  ", "\r\n", "\t", "  \n"};
    return std::string(kSpaces[below(std::size(kSpaces))]);
  }

  std::string item() {
    // The order matters: index 0 gets an ID as its value, the others a number, and index 1 has its
    // own escaped spelling below.
    static constexpr std::string_view kKeys[] = {"\"provider_id\"", "\"pow_zorv\"", "\"ai_zorv\"",
                                                 "\"total_zorv\""};
    std::vector<std::string> members;
    for (int k = 0; k < 4; ++k) {
      std::string key(kKeys[k]);
      if (chance(200))
        key = k == 1 ? "\"pow\\u005fzorv\"" : "\"provider\\u005fid\"";  // escaped, maybe wrong
      std::string value = k == 0 ? id() : number();
      // One value in 300 has the wrong type: half of these are null, half a string that looks like
      // a number.
      if (chance(300))
        value = chance(2) ? "null" : "\"1\"";
      // Key and value are kept as one string, so that a change of order cannot part them.
      members.push_back(key + space() + ":" + space() + value);
    }
    // One payout in five has its keys in another order. This comes before the steps below, so the
    // member they drop or repeat can then be any of them; in the usual order it is the last that
    // is dropped and the first that is repeated.
    if (chance(5))
      std::shuffle(members.begin(), members.end(), rng_);
    if (chance(300))
      members.pop_back();
    // A key given twice, with the same value both times.
    if (chance(300))
      members.push_back(members.front());
    if (chance(300))
      members.push_back("\"extra\": 1");
    std::string t = "{" + space();
    // Runs over the real size, since the steps above leave between three and six members.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0)
        t += "," + space();
      t += members[i];
    }
    return t + space() + "}";
  }

  // The only state of the class; a copy of a BatchGen goes on with the same sequence from the same
  // point.
  std::mt19937_64 rng_;
};

}  // namespace zorvik::test
