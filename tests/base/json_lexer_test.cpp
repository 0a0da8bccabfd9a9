// The JSON lexer under both sets of rules its readers use, over an in-memory
// text and over a byte source that splits the same text anywhere.
#include "base/json_lexer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/byte_source.h"

namespace zorvik::test {
namespace {

using json::Fault;
using json::Lexer;
using json::Rules;

// The rules of the answers' reader and of the batch reader.
constexpr Rules kLenient{Rules::BadUtf8::Replace, Rules::LoneSurrogate::Replace,
                         Rules::NumberEnd::Grammar, SIZE_MAX};
constexpr Rules kStrict{Rules::BadUtf8::Keep, Rules::LoneSurrogate::Error, Rules::NumberEnd::Run,
                        16};

std::string placeText(json::Place p) {
  return std::to_string(p.Line) + ":" + std::to_string(p.Column);
}

// Reads every token of the input and writes what it read, one item per
// token: s"…" for a string, n… for a number, the literal's name, the byte of
// anything else; a fault ends it as "!<kind> token <place> escape <place> at
// <place>" (no "at" for a token too long).
std::string tokens(Lexer& lex) {
  std::string out;
  for (;;) {
    lex.skipSpace();
    const int c = lex.peek();
    if (c == Lexer::kEnd)
      return out + (lex.sourceError() ? "!source " + lex.sourceError()->message() : "");
    bool ok = true;
    if (c == '"') {
      std::string s;
      ok = lex.readString(s);
      if (ok)
        out += "s\"" + s + "\" ";
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      json::Number n;
      ok = lex.readNumber(n);
      if (ok) {
        out += "n" + std::string(n.Text) + (n.Fractional ? "f" : "") +
               (n.Exact ? "=" + std::to_string(n.Value) : "") + " ";
      }
    } else if (c == 't' || c == 'f' || c == 'n') {
      json::Literal l{};
      ok = lex.readLiteral(l);
      if (ok)
        out += l == json::Literal::True ? "true " : l == json::Literal::False ? "false " : "null ";
    } else {
      out += static_cast<char>(c);
      out += ' ';
      lex.next();
    }
    if (!ok) {
      const Fault& f = lex.fault();
      return out + "!" + std::to_string(static_cast<int>(f.Kind)) + " token " + placeText(f.Token) +
             " escape " + placeText(f.Escape) +
             // Where a token that is too long stops depends on the pieces.
             (f.Kind == Fault::FaultKind::TooLong ? "" : " at " + placeText(lex.place()));
    }
  }
}

std::string inMemory(std::string_view text, const Rules& rules) {
  Lexer lex(text, rules);
  return tokens(lex);
}

std::string inChunks(std::string_view text, const Rules& rules, std::size_t chunk) {
  TextSource source(text, chunk);
  Lexer lex(source, rules);
  return tokens(lex);
}

std::string k(Fault::FaultKind kind) {
  return "!" + std::to_string(static_cast<int>(kind));
}

// What each set of rules makes of the same text. The strict rules allow 16
// bytes per token.
TEST(JsonLexer, TheRulesDecide) {
  struct Row {
    const char* name;
    std::string text;
    std::string lenient;
    std::string strict;
  };
  const Row rows[] = {
      {"plain tokens", R"({"a": [1, -0.5e+3, true, false, null]})",
       R"({ s"a" : [ n1=1.000000 , n-0.5e+3f , true , false , null ] } )",
       R"({ s"a" : [ n1=1.000000 , n-0.5e+3f , true , false , null ] } )"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000")",
       std::string("s\"\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80") + '\0' + "\" ",
       std::string("s\"\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80") + '\0' + "\" "},
      {"bytes that are not UTF-8", "\"a\xff\xe2\x82\" \"\xed\xa0\x80\"",
       "s\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\" "
       "s\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\" ",
       "s\"a\xff\xe2\x82\" s\"\xed\xa0\x80\" "},
      {"a lone low surrogate", R"("\udc00")", "s\"\xef\xbf\xbd\" ",
       k(Fault::FaultKind::LoneLowSurrogate) + " token 1:1 escape 1:2 at 1:8"},
      {"a high surrogate before another escape", R"("x\ud800\u0041")",
       "s\"x\xef\xbf\xbd"
       "A\" ",
       k(Fault::FaultKind::UnpairedHigh) + " token 1:1 escape 1:3 at 1:15"},
      {"a high surrogate before a short escape", R"("\ud800\u12")",
       k(Fault::FaultKind::BadHexEscape) + " token 1:1 escape 1:8 at 1:12",
       k(Fault::FaultKind::BadHexEscape) + " token 1:1 escape 1:2 at 1:12"},
      {"a high surrogate before a plain escape", R"("\ud800\n")", "s\"\xef\xbf\xbd\n\" ",
       k(Fault::FaultKind::UnpairedHigh) + " token 1:1 escape 1:2 at 1:9"},
      {"a leading zero", "01", "n0=0.000000 n1=1.000000 ",
       k(Fault::FaultKind::BadNumber) + " token 1:1 escape 0:0 at 1:3"},
      {"a number that runs on", "1e5e3,", "n1e5f e n3=3.000000 , ",
       k(Fault::FaultKind::BadNumber) + " token 1:1 escape 0:0 at 1:6"},
      {"a fraction without digits", "[1.]",
       "[ " + k(Fault::FaultKind::BadNumber) + " token 1:2 escape 0:0 at 1:4",
       "[ " + k(Fault::FaultKind::BadNumber) + " token 1:2 escape 0:0 at 1:4"},
      {"a long number", "12345678901234567", "n12345678901234567 ",
       k(Fault::FaultKind::TooLong) + " token 1:1 escape 0:0"},
      {"a long string", "\n \"12345678901234567\"", "s\"12345678901234567\" ",
       k(Fault::FaultKind::TooLong) + " token 2:2 escape 0:0"},
      {"a raw control character", "\"a\tb\"",
       k(Fault::FaultKind::ControlCharacter) + " token 1:1 escape 0:0 at 1:3",
       k(Fault::FaultKind::ControlCharacter) + " token 1:1 escape 0:0 at 1:3"},
      {"an escape JSON does not have", R"("\x")",
       k(Fault::FaultKind::BadEscape) + " token 1:1 escape 1:2 at 1:3",
       k(Fault::FaultKind::BadEscape) + " token 1:1 escape 1:2 at 1:3"},
      {"the end after a backslash", R"("ab\)",
       k(Fault::FaultKind::BadEscape) + " token 1:1 escape 1:4 at 1:5",
       k(Fault::FaultKind::BadEscape) + " token 1:1 escape 1:4 at 1:5"},
      {"the end inside a string", "\"abc",
       k(Fault::FaultKind::EndInString) + " token 1:1 escape 0:0 at 1:5",
       k(Fault::FaultKind::EndInString) + " token 1:1 escape 0:0 at 1:5"},
      {"a literal cut short", "[tru]",
       "[ " + k(Fault::FaultKind::BadLiteral) + " token 1:2 escape 0:0 at 1:5",
       "[ " + k(Fault::FaultKind::BadLiteral) + " token 1:2 escape 0:0 at 1:5"},
      {"lines and columns", "{\n\t\"a\" :\r\n  nul",
       "{ s\"a\" : " + k(Fault::FaultKind::BadLiteral) + " token 3:3 escape 0:0 at 3:6",
       "{ s\"a\" : " + k(Fault::FaultKind::BadLiteral) + " token 3:3 escape 0:0 at 3:6"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(inMemory(row.text, kLenient), row.lenient) << row.name;
    EXPECT_EQ(inMemory(row.text, kStrict), row.strict) << row.name;
  }
}

// A source's pieces change nothing: tokens, faults and places are the same
// as for the whole text in memory, wherever the text is split.
TEST(JsonLexer, ChunksChangeNothing) {
  const std::string texts[] = {
      R"({"key": "value", "n": [0, -12.5e-3, 1E+2, 123456789012345678901], "t": true})",
      "\"\xf0\x9f\x98\x80\xe2\x82\xac\xc3\xa9 \xff\xe2\x82\xf0\x9f\x98 \xed\xa0\x80\"",
      R"("\ud83d\ude00\ud800\ud800\udc00\ud800\n\udc00\u00e9")",
      R"("\ud800\u12)",
      "1e5e3 01 -.5 1.5.",
      "\"a\n",
      "[nul",
      "\"\\ud800",
      std::string(40, '7'),
      "\"" + std::string(40, 'x') + "\\n\"",
  };
  for (const std::string& text : texts) {
    for (const Rules& rules : {kLenient, kStrict}) {
      const std::string whole = inMemory(text, rules);
      for (std::size_t chunk = 1; chunk <= 7; ++chunk)
        EXPECT_EQ(inChunks(text, rules, chunk), whole) << text << " in pieces of " << chunk;
    }
  }
}

// A failing source stops the lexer where it fails: no token read across the
// failure counts as complete, however it would have ended.
TEST(JsonLexer, SourceFailureEndsEveryToken) {
  class Failing : public ByteSource {
   public:
    explicit Failing(std::string_view first) : first_(first) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
      if (first_.empty())
        return fail("read: input/output error");
      const std::size_t n = std::min(size, first_.size());
      std::memcpy(buf, first_.data(), n);
      first_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view first_;
  };
  struct Row {
    const char* text;
    std::string want;  // the same under both rules
  };
  const std::string source = k(Fault::FaultKind::Source);
  const Row rows[] = {
      {"[12", "[ " + source + " token 1:2 escape 0:0 at 1:4"},
      {"[\"ab", "[ " + source + " token 1:2 escape 0:0 at 1:5"},
      {"[\"a\\u00", "[ " + source + " token 1:2 escape 1:4 at 1:8"},
      {"[tr", "[ " + source + " token 1:2 escape 0:0 at 1:4"},
      {" ", "!source read: input/output error"},
  };
  for (const Row& row : rows) {
    for (const Rules& rules : {kLenient, kStrict}) {
      Failing failing(row.text);
      Lexer lex(failing, rules);
      EXPECT_EQ(tokens(lex), row.want) << row.text;
      ASSERT_TRUE(lex.sourceError().has_value()) << row.text;
      EXPECT_EQ(lex.sourceError()->message(), "read: input/output error");
    }
  }
}

// The character an error cites: a whole UTF-8 sequence, else one byte.
TEST(JsonLexer, ReadCharTakesOneCharacter) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"x1", "x"}, {"\xe2\x82\xac!", "\xe2\x82\xac"}, {"\xe2\x82!", "\xe2"}, {"\xff\xfe", "\xff"},
      {"", ""},
  };
  for (const Row& row : rows) {
    Lexer lex(row.text, kLenient);
    EXPECT_EQ(lex.readChar(), row.want) << row.text;
    TextSource source(row.text, 1);
    Lexer split(source, kLenient);
    EXPECT_EQ(split.readChar(), row.want) << row.text << " in pieces of 1";
  }
}

}  // namespace
}  // namespace zorvik::test
