#include "workload/batch_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/quote.h"
#include "workload/json_cursor.h"

namespace zorvik::workload {

Result<std::size_t> TextSource::read(char* buf, std::size_t size) {
  const std::size_t n = std::min({size, chunk_, bytes_.size()});
  std::memcpy(buf, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

namespace {

using detail::JsonCursor;
using detail::Number;
using detail::Stop;
using detail::Where;

// The reader of this one schema: every deviation from it is an error at once,
// so it never needs to skip a value, and nesting deeper than a line object is
// rejected as a wrong type before it is entered.
class Reader {
 public:
  Reader(ByteSource& source, std::string_view name,
         const std::function<void(const payoutLine&)>& onLine, BatchHeader& header)
      : in_(source, name), onLine_(onLine), header_(header) {}

  void readBatch() {
    in_.skipSpace();
    const int first = in_.peek();
    if (first == JsonCursor::kEnd)
      in_.failHere("the file is empty; a batch is a JSON object");
    if (first == 0xEF)
      in_.failHere("the file begins with a byte-order mark; write it as UTF-8 without one");
    if (first != '{')
      in_.failGot("a batch is a JSON object, but the file begins with ");
    in_.next();
    bool sawPayouts = false;
    std::string key;
    readMembers(
        [&] {
          readKey(key, -1);
          if (key == "epoch") {
            if (header_.Epoch)
              in_.failAt(keyLine_, keyCol_, "the key \"epoch\" is given twice");
            header_.Epoch = readEpoch();
          } else if (key == "root") {
            if (header_.Root)
              in_.failAt(keyLine_, keyCol_, "the key \"root\" is given twice");
            std::string root;
            readStringValue(root, Where{"root"});
            header_.Root = std::move(root);
          } else if (key == "payouts") {
            if (sawPayouts)
              in_.failAt(keyLine_, keyCol_, "the key \"payouts\" is given twice");
            sawPayouts = true;
            readPayouts();
          } else {
            in_.failAt(keyLine_, keyCol_,
                       "unknown key " + quote(key) +
                           " in the batch; it holds \"epoch\", \"root\" and \"payouts\"");
          }
        },
        -1);
    if (!sawPayouts)
      in_.failHere("the batch has no \"payouts\"");
    in_.skipSpace();
    if (in_.peek() != JsonCursor::kEnd)
      in_.failGot("unexpected ", " after the batch object");
  }

 private:
  // ---- structure ----

  static std::string objectName(std::int64_t index) {
    return index < 0 ? "the batch" : Where{nullptr, index}.text();
  }

  // Reads the items of an object or array whose opening bracket has been
  // taken, up to `close`: `item` reads one, and `expected` gives the error
  // text for what stands where a ',' or `close` should.
  template <typename Item, typename Expected>
  void readItems(char close, Item&& item, Expected&& expected) {
    in_.skipSpace();
    if (in_.peek() == close) {
      in_.next();
      return;
    }
    for (;;) {
      item();
      in_.skipSpace();
      const int c = in_.peek();
      if (c == ',') {
        in_.next();
        in_.skipSpace();
        continue;
      }
      if (c == close) {
        in_.next();
        return;
      }
      in_.failGot(expected());
    }
  }

  // Reads the members of an object whose '{' has been taken, calling
  // `member` once per key with the reader at the key's opening quote.
  // `index` is the payout's, or -1 for the batch object.
  template <typename Member>
  void readMembers(Member&& member, std::int64_t index) {
    readItems('}', member, [index] {
      return "want ',' or '}' after a member of " + objectName(index) + ", got ";
    });
  }

  // Reads `"key"` and the ':' after it; the reader then stands at the value.
  void readKey(std::string& key, std::int64_t index) {
    keyLine_ = in_.line();
    keyCol_ = in_.column();
    if (in_.peek() != '"')
      in_.failGot("want a key (a string) in " + objectName(index) + ", got ");
    in_.next();
    in_.readString(key);
    in_.skipSpace();
    if (in_.peek() != ':')
      in_.failGot("want ':' after the key " + quote(key) + ", got ");
    in_.next();
    in_.skipSpace();
  }

  void readPayouts() {
    if (in_.peek() != '[')
      in_.failGot("payouts: want an array of payout objects, got ");
    in_.next();
    readItems(
        ']', [this] { readLine(); },
        [this] {
          return "want ',' or ']' after payouts[" + std::to_string(header_.Lines - 1) + "], got ";
        });
  }

  void readLine() {
    const std::int64_t index = header_.Lines;
    const auto where = [index] { return Where{nullptr, index}.text(); };
    if (in_.peek() != '{')
      in_.failGot(where() + ": want a payout object, got ");
    in_.next();
    enum : unsigned { kID = 1, kPow = 2, kAi = 4, kTotal = 8 };
    unsigned seen = 0;
    const auto once = [&](unsigned bit) {
      if (seen & bit)
        in_.failAt(keyLine_, keyCol_, where() + ": the key " + quote(key_) + " is given twice");
      seen |= bit;
    };
    readMembers(
        [&] {
          readKey(key_, index);
          // The four keys differ in length: one comparison finds the field.
          const auto is = [&](std::string_view name) {
            return key_.size() == name.size() &&
                   std::memcmp(key_.data(), name.data(), name.size()) == 0;
          };
          if (is("provider_id")) {
            once(kID);
            readStringValue(payout_.ProviderID, Where{"provider_id", index});
          } else if (is("pow_zorv")) {
            once(kPow);
            payout_.PowZORV = readAmount(Where{"pow_zorv", index});
          } else if (is("ai_zorv")) {
            once(kAi);
            payout_.AiZORV = readAmount(Where{"ai_zorv", index});
          } else if (is("total_zorv")) {
            once(kTotal);
            payout_.TotalZORV = readAmount(Where{"total_zorv", index});
          } else {
            in_.failAt(keyLine_, keyCol_,
                       where() + ": unknown key " + quote(key_) +
                           "; a payout holds \"provider_id\", \"pow_zorv\", \"ai_zorv\" and "
                           "\"total_zorv\"");
          }
        },
        index);
    if (seen != (kID | kPow | kAi | kTotal)) {
      const char* missing = !(seen & kID)    ? "provider_id"
                            : !(seen & kPow) ? "pow_zorv"
                            : !(seen & kAi)  ? "ai_zorv"
                                             : "total_zorv";
      // Points just after the closing brace.
      in_.failHere(where() + ": the payout has no \"" + missing + "\"");
    }
    ++header_.Lines;
    onLine_(payout_);
  }

  // ---- values ----

  void readStringValue(std::string& out, const Where& what) {
    if (in_.peek() != '"')
      in_.failGot(what.text() + ": want a string, got ");
    in_.next();
    in_.readString(out);
  }

  double readAmount(const Where& what) {
    const int c = in_.peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      in_.failGot(what.text() + ": want a number, got ");
    const Number n = in_.readNumber(what);
    if (n.exact)
      return n.value;
    double v = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      // Too small or too large for a float: the C library rounds either way
      // correctly, to zero or a subnormal value, or to infinity.
      const std::string text(n.text);
      v = std::strtod(text.c_str(), nullptr);
    }
    if (!std::isfinite(v)) {
      in_.failAt(in_.numberLine(), in_.numberColumn(),
                 what.text() + ": " + quote(n.text.substr(0, 40)) +
                     " is too large for a 64-bit float (largest 1.7976931348623157e+308)");
    }
    return v;
  }

  std::int64_t readEpoch() {
    const int c = in_.peek();
    if (c != '-' && !(c >= '0' && c <= '9'))
      in_.failGot("epoch: want a whole number, got ");
    const Number n = in_.readNumber(Where{"epoch"});
    std::int64_t v = 0;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (n.fractional || res.ec != std::errc() || res.ptr != n.text.data() + n.text.size()) {
      in_.failAt(in_.numberLine(), in_.numberColumn(),
                 "epoch: want a whole number in the signed 64-bit range (no fraction or "
                 "exponent), got " +
                     quote(n.text.substr(0, 40)));
    }
    return v;
  }

  JsonCursor in_;
  const std::function<void(const payoutLine&)>& onLine_;
  std::uint64_t keyLine_ = 0, keyCol_ = 0;

  BatchHeader& header_;
  payoutLine payout_;  // reused for every line
  std::string key_;
};

}  // namespace

Result<void> readBatchFile(ByteSource& source, std::string_view name,
                           const std::function<void(const payoutLine&)>& onLine,
                           BatchHeader& header) {
  try {
    Reader reader(source, name, onLine, header);
    reader.readBatch();
    return {};
  } catch (Stop& stop) {
    return fail(std::move(stop.error));
  }
}

Result<BatchHeader> readBatchFile(ByteSource& source, std::string_view name,
                                  const std::function<void(const payoutLine&)>& onLine) {
  BatchHeader header;
  if (auto read = readBatchFile(source, name, onLine, header); !read)
    return fail(read.error());
  return header;
}

}  // namespace zorvik::workload
